// Opening a player URL and reading its packets: `PlanOpen` maps the URL to what libavformat
// opens, and a `Demuxer` owns the libavformat context (with the I/O context we opened for
// it, or a RealMedia server's session) from connect to close.
//
//   Open:  connect (our I/O context: "waiting" once the server answered; the ASF-header
//          answer to "http" is asked again as MMS over HTTP; a RealMedia server's RTSP
//          through our RealSession) ─ read the header ─ find the streams
//   then:  ReadPacket ... Seek ... ReadPacket ... (until the end or an error)
//
// libavformat may use only the protocols of the local media server for a stream (http,
// mmsh, mmst, rtsp and the tcp below them), for the URL itself and for every URL that the
// stream leads to (a redirect, a playlist): never a file, a pipe or a program.
//
// Every blocking call (connect, read, seek) asks the `Interruption` whether to give up:
// on stop; while opening, once the open deadline passed; afterwards, when a seek is asked
// for (so a read that waits on a silent server lets the seek through).
//
// Threading: a Demuxer is made, used and destroyed on one thread (the player's reader);
// the interruption and the clock are called on that thread. PlanOpen and
// IsAsfHeaderContentType are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"

struct AVFormatContext;
struct AVInputFormat;
struct AVIOContext;
struct AVIOInterruptCB;
struct AVPacket;
struct AVStream;

namespace miravo::media {

class RealSession;

// Which player the session stands in for: decides how "http" is opened.
enum class PlayerKind { kWindowsMedia, kReal };

// What the session opens for a player URL: the URL libavformat gets and how.
struct OpenPlan {
  std::string url;            // with the scheme libavformat knows ("mmst", "mmsh", ...)
  bool rtsp_over_tcp = false;
  bool probe_asf_http = false;  // "http": look at the answer's content type first
  std::string error;          // not empty: the URL cannot be played
};
OpenPlan PlanOpen(std::string_view url, PlayerKind kind);

// True for the content types of an MMS-over-HTTP server's answer.
bool IsAsfHeaderContentType(std::string_view content_type);

// libavformat's text for an AVERROR code.
std::string AvError(int code);

struct DemuxerOptions {
  int open_timeout_ms = 15000;            // connecting and reading the header
  int64_t probe_size = 256 * 1024;        // bytes read to find the streams
  int64_t analyze_duration_us = 1500000;  // stream time read to find the streams
};

class Demuxer {
 public:
  // Asked by the blocking calls whether to give up. Thread: the reader.
  class Interruption {
   public:
    virtual bool StopAsked() const = 0;
    virtual bool SeekAsked() const = 0;

   protected:
    ~Interruption() = default;
  };

  // `interruption` and `clock` (which times the open deadline) are borrowed and outlive
  // the demuxer.
  Demuxer(const Interruption* interruption, Clock* clock, DemuxerOptions options);
  ~Demuxer();
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;

  // Connects, reads the header and finds the streams of `plan`; `url` is the player's URL,
  // for the messages. `on_waiting` runs when the server answered (it may run twice). False
  // with the reason in error().
  [[nodiscard]] bool Open(const std::string& url, OpenPlan plan, const std::function<void()>& on_waiting);
  const std::string& error() const { return error_; }

  // The best stream of the kind (video or sound), or null. Owned by the demuxer.
  AVStream* BestStream(bool video) const;
  // Reads no packets of the other streams. An index below 0 keeps nothing.
  void KeepOnly(int video_index, int audio_index);
  double duration_s() const;  // 0 when unknown (a live stream)

  // Reads the next packet into packet() (the previous one is released). kEnd also for a
  // broken connection and a read cut short by the interruption.
  enum class Read { kPacket, kAgain, kEnd };
  Read ReadPacket();
  const AVPacket* packet() const { return packet_; }
  // To the key frame at or before `seconds`. False with the reason in error().
  [[nodiscard]] bool Seek(double seconds);

 private:
  static int InterruptCallback(void* opaque);
  bool Interrupted() const;
  [[nodiscard]] bool Fail(const std::string& what, int code);
  // The steps of Open; each false with error_ set.
  [[nodiscard]] bool Connect(const std::string& url, OpenPlan* plan, const std::function<void()>& on_waiting);
  [[nodiscard]] bool ConnectReal(const std::string& url, const OpenPlan& plan, const std::function<void()>& on_waiting,
                                 const AVInputFormat** format);
  [[nodiscard]] bool OpenInput(const std::string& url, const OpenPlan& plan, const AVInputFormat* format);

  const Interruption* const interruption_;
  Clock* const clock_;
  const DemuxerOptions options_;
  std::unique_ptr<AVIOInterruptCB> interrupt_;  // handed to libavformat and RealSession
  bool opening_ = false;              // the open deadline applies
  uint32_t open_started_ = 0;         // tick count, ms
  AVFormatContext* ic_ = nullptr;
  AVIOContext* own_pb_ = nullptr;     // opened by us (probed HTTP, MMS): closed by us
  std::unique_ptr<RealSession> real_;  // a RealMedia server's RTSP session, read through real_pb_
  AVIOContext* real_pb_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::string error_;
};

}  // namespace miravo::media
