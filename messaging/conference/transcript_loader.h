// TranscriptLoader: reads one peer's transcript file (conference_text.h) for the log viewer
// on a thread of its own, so that a file of many megabytes never holds up the
// user-interface thread, and finds the newest messages from the file's end, so that they
// show before the rest of the file is parsed:
//
//   Start ──▶ loader thread: writer->Flush() ─ read the file's end under the global file lock
//               ─ back to a message boundary, parse that piece ──────────▶ newest(entries)
//               ─ from the start, pieces of 256 KB up to that boundary ──▶ older(entries) ...
//               ─ all pieces fit together ───────────────────────────────▶ complete()
//               ─ or else: the whole file parsed as it is ───────────────▶ all(entries)
//
// The entries are the messages the viewer shows, in file order: every "message" element
// directly under the file's first "conflog" element, with the header text it is shown
// under ("<uname>  [YYYY-MM-DD hh:mm:ss]:"). A missing file gives no entries; a damaged one
// the messages completed before the damage.
//
// Every piece goes through the core parser as the content of the "conflog" element, the
// end's piece closed by the file's last tag, the first piece opened by the file's first tag
// (a byte-order mark allowed): when each parses whole and they meet, they are exactly what
// the whole file's parse reads, and `complete` says so. A file of another shape (a second
// "conflog" element, a damaged middle, a message of more than a megabyte) is parsed whole
// instead, and `all` hands over every entry: the caller then starts anew from those.
//
// Threading: construct and destroy on one thread (the user-interface thread); the sinks run
// on the loader's thread in the order drawn: `newest` at most once, then `older` any number
// of times, then `complete` or `all` (neither when stopped early). The destructor asks the
// loader to stop and waits for its thread (at most the parse under way, or a callback that
// runs).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace miravo {

class XmlLogWriter;

struct TranscriptEntry {
  std::string header;   // the header text
  std::string message;  // the "message" element in the core's text form

  bool operator==(const TranscriptEntry&) const = default;
};

// The entries of a transcript file's bytes (a UTF-8 byte-order mark allowed), as above.
// Stops early, with what it has, once `*cancel` turns true.
std::vector<TranscriptEntry> ReadTranscriptEntries(std::string_view bytes, const std::atomic<bool>* cancel);

// The newest entries of a transcript file's bytes, found from the end without reading what
// lies before them: the messages from the first message start tag within the last
// `tail_bytes` bytes up to the file's closing "</conflog>" (looking further back, twice as
// far each time, when no message starts and completes there), each piece parsed by the core
// parser as the content of a "conflog" element that the file's last tag closes. Empty when
// the file does not end with that tag or no such piece is found; see above for what the
// answer is worth.
std::vector<TranscriptEntry> ReadNewestTranscriptEntries(std::string_view bytes, size_t tail_bytes);

class TranscriptLoader {
 public:
  using Entries = std::function<void(std::vector<TranscriptEntry> entries)>;
  struct Sinks {
    Entries newest;                 // the newest entries from the file's end
    Entries older;                  // the next older entries, in file order
    std::function<void()> complete;  // newest and older hold every entry
    Entries all;                    // every entry; what newest and older gave does not count
  };

  // Starts loading `path` once every append queued at `writer` is in its files; the newest
  // entries are looked for in its last `newest_bytes` bytes first. `writer` is borrowed and
  // outlives the loader.
  TranscriptLoader(XmlLogWriter* writer, std::string path, size_t newest_bytes, Sinks sinks);
  ~TranscriptLoader();
  TranscriptLoader(const TranscriptLoader&) = delete;
  TranscriptLoader& operator=(const TranscriptLoader&) = delete;

 private:
  void Run(XmlLogWriter* writer, const std::string& path, size_t newest_bytes, const Sinks& sinks);

  std::atomic<bool> cancel_{false};
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace miravo
