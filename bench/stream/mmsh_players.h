// MmshPlayers: what players receive from the local media servers of a swarm of engines.
// One reader per engine's media port, all on one thread of their own: each asks over MMS
// over HTTP to play the live channel from its start ("stream-time=0", as a player opening
// the channel does) and takes the sequence number of every '$D' frame it receives as the
// packet id, stamped on receipt. A connection that ends (a 404 while the engine has not
// selected the channel yet, the media server closing a stream after a gap, a frame that
// does not parse) is opened again after kRetryMs, as a player retries; the reconnections
// are counted.
//
//   MmshPlayers players("/<channel>.asf", t0, last_id);
//   players.Add(port);   // as each engine joins
//   ...
//   players.Stop();
//   players.arrivals(i)  // [packet id] -> ms since t0, kNotReceived when never
//
// Threading: Add and Stop from the owner's thread; the readers run on the players' own
// thread; arrivals and reconnects only after Stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace miravo {

class MmshPlayers {
 public:
  static constexpr uint32_t kNotReceived = std::numeric_limits<uint32_t>::max();
  // A closed or refused connection is opened again after this long (ms).
  static constexpr uint32_t kRetryMs = 200;

  // `path` is the request path ("/<32 hex digits>.asf"); arrivals are ms since `t0`;
  // sequence numbers above `last_id` are not kept.
  MmshPlayers(std::string path, std::chrono::steady_clock::time_point t0, uint32_t last_id);
  ~MmshPlayers();
  MmshPlayers(const MmshPlayers&) = delete;
  MmshPlayers& operator=(const MmshPlayers&) = delete;

  // A player for the media server on 127.0.0.1:`port`; its index (0, 1, ...).
  size_t Add(uint16_t port);
  // Ends every connection and joins the thread.
  void Stop();

  size_t count() const { return players_.size(); }  // after Stop
  const std::vector<uint32_t>& arrivals(size_t i) const { return players_[i]->arrivals; }
  uint32_t reconnects(size_t i) const { return players_[i]->reconnects; }

 private:
  struct Player {
    uint16_t port = 0;
    int fd = -1;
    bool headers_done = false;
    std::string buffer;    // received, not yet parsed
    uint32_t retry_at = 0;  // ms since t0: when a closed connection is opened again
    uint32_t connects = 0;
    uint32_t reconnects = 0;
    std::vector<uint32_t> arrivals;
  };

  void Run();
  uint32_t NowMs() const;
  void Connect(Player* p);
  void Close(Player* p);
  // Parses what `p` received; false when the stream cannot go on (the connection closes).
  bool Parse(Player* p, uint32_t now);

  const std::string path_;
  const std::chrono::steady_clock::time_point t0_;
  const uint32_t last_id_;
  std::vector<std::unique_ptr<Player>> players_;  // the thread's own, in the order added
  size_t added_count_ = 0;                        // the owner's count
  Mutex mu_;
  std::vector<std::unique_ptr<Player>> added_ GUARDED_BY(mu_);  // handed to the thread
  std::atomic<bool> run_{true};
  std::thread thread_;
};

}  // namespace miravo
