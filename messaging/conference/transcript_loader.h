// TranscriptLoader: reads one peer's transcript file (conference_text.h) for the log viewer
// on a thread of its own, so that a file of many megabytes never holds up the
// user-interface thread:
//
//   Start ──▶ loader thread: writer->Flush() ─ read the file under the global file lock
//                            ─ parse (core parser) ─ entries ─▶ done(entries)
//
// The entries are the messages the viewer shows, in file order: every "message" element
// directly under the file's first "conflog" element, with the header text it is shown
// under ("<uname>  [YYYY-MM-DD hh:mm:ss]:"). A missing file gives no entries; a damaged one
// the messages completed before the damage.
//
// Threading: construct and destroy on one thread (the user-interface thread); `done` runs
// on the loader's thread, at most once. The destructor asks the loader to stop and waits
// for its thread (at most the parse under way, or a `done` that runs).
#pragma once

#include <atomic>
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
};

// The entries of a transcript file's bytes (a UTF-8 byte-order mark allowed), as above.
// Stops early, with what it has, once `*cancel` turns true.
std::vector<TranscriptEntry> ReadTranscriptEntries(std::string_view bytes, const std::atomic<bool>* cancel);

class TranscriptLoader {
 public:
  using Done = std::function<void(std::vector<TranscriptEntry> entries)>;

  // Starts loading `path` once every append queued at `writer` is in its files. `writer`
  // is borrowed and outlives the loader.
  TranscriptLoader(XmlLogWriter* writer, std::string path, Done done);
  ~TranscriptLoader();
  TranscriptLoader(const TranscriptLoader&) = delete;
  TranscriptLoader& operator=(const TranscriptLoader&) = delete;

 private:
  void Run(XmlLogWriter* writer, const std::string& path, const Done& done);

  std::atomic<bool> cancel_{false};
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace miravo
