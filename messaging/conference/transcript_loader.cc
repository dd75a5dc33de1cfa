#include "messaging/conference/transcript_loader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/file_ops.h"
#include "core/store/xml_log_writer.h"
#include "core/util/file_locks.h"
#include "core/util/time_text.h"
#include "core/xml/xml_document.h"
#include "core/xml/xml_element.h"
#include "core/xml/xml_parser.h"
#include "messaging/conference/conference_text.h"

namespace miravo {

namespace {

constexpr std::string_view kMessageOpen = "<message";
constexpr std::string_view kLogClose = "</conflog>";
// How far back from the end the newest message is looked for (bytes): a stored message is
// at most one relayed message (a 15-bit length) and its attributes, far below this; a file
// whose last megabyte holds no whole message is left to the whole parse.
constexpr size_t kMaxNewestLookBackBytes = size_t{1} << 20;
// Message start tags tried per look-back: in a file the log writer wrote the first one is a
// boundary; a hostile file may put many false ones (a start tag nested in a message) where
// each try parses the rest of the look-back, so only a few are tried before looking further.
constexpr int kMaxBoundaryTries = 4;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// What the core parser reads as part of a name after its first letter.
bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// Appends the entries of the "message" children of `log`, in order.
void AppendEntries(const XmlElement* log, const std::atomic<bool>* cancel, std::vector<TranscriptEntry>* out) {
  for (XmlElement* m = log->ChildByName("message"); m->IsValid(); m = m->NextSiblingByName("message")) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return;
    std::string header = m->Attribute("uname").ValueOrEmpty() + "  [" +
                         IsoDateTimePart(m->Attribute("time").ValueOrEmpty(), IsoPart::kDateTime) + "]:";
    out->push_back({std::move(header), m->ToString()});
  }
}

// The last `max_bytes` bytes of the file at `path` (all of a shorter one); false when it
// cannot be read.
bool ReadFileTail(const std::string& path, size_t max_bytes, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && st.st_size >= 0;
  if (ok) {
    const size_t size = static_cast<size_t>(st.st_size);
    const size_t want = std::min(size, max_bytes);
    out->resize(want);
    size_t got = 0;
    while (ok && got < want) {
      const ssize_t n = ::pread(fd, out->data() + got, want - got, static_cast<off_t>(size - want + got));
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return ok;
}

// The entries of `piece`, the content of a "conflog" element from a message start tag on,
// when it parses whole and its last tag, "</conflog>", is the one that closes that element.
bool ParseTail(std::string_view piece, std::vector<TranscriptEntry>* out) {
  // A byte the parser fails on when it reads it: the parse stops before it only when the
  // closing tag closes the element itself (elements still open at the end of a text would
  // otherwise count as closed).
  std::string text(piece);
  text += '<';
  XmlElement log(kTranscriptRoot);
  size_t consumed = 0;
  if (!XmlParseElement(&log, text.data(), text.size(), &consumed) || consumed != piece.size()) return false;
  AppendEntries(&log, nullptr, out);
  return !out->empty();
}

}  // namespace

std::vector<TranscriptEntry> ReadTranscriptEntries(std::string_view bytes, const std::atomic<bool>* cancel) {
  std::vector<TranscriptEntry> entries;
  if (bytes.starts_with(std::string_view(kUtf8Bom, 3))) bytes.remove_prefix(3);
  std::unique_ptr<XmlElement> root = XmlElement::NewRoot();
  (void)root->Parse(bytes);  // a damaged file shows what was completed before the damage
  AppendEntries(root->ChildByName(kTranscriptRoot), cancel, &entries);
  return entries;
}

std::vector<TranscriptEntry> ReadNewestTranscriptEntries(std::string_view bytes, size_t tail_bytes) {
  while (!bytes.empty() && IsBlank(bytes.back())) bytes.remove_suffix(1);
  if (!bytes.ends_with(kLogClose)) return {};
  for (size_t back = std::max<size_t>(tail_bytes, 1);; back *= 2) {
    const size_t from = bytes.size() > back ? bytes.size() - back : 0;
    int tries = 0;
    for (size_t at = bytes.find(kMessageOpen, from); at != std::string_view::npos && tries < kMaxBoundaryTries;
         at = bytes.find(kMessageOpen, at + 1)) {
      const size_t after = at + kMessageOpen.size();
      if (after < bytes.size() && IsNameByte(bytes[after])) continue;  // another name ("<messages")
      ++tries;
      std::vector<TranscriptEntry> entries;
      if (ParseTail(bytes.substr(at), &entries)) return entries;
    }
    if (from == 0 || back >= kMaxNewestLookBackBytes) return {};
  }
}

TranscriptLoader::TranscriptLoader(XmlLogWriter* writer, std::string path, size_t newest_bytes, Sinks sinks)
    : thread_([this, writer, path = std::move(path), newest_bytes, sinks = std::move(sinks)] {
        Run(writer, path, newest_bytes, sinks);
      }) {}

TranscriptLoader::~TranscriptLoader() {
  cancel_ = true;
  thread_.join();
}

void TranscriptLoader::Run(XmlLogWriter* writer, const std::string& path, size_t newest_bytes, const Sinks& sinks) {
  try {
    writer->Flush();  // every message stored so far, the viewer's own conversation's too
    if (cancel_) return;
    // Not while an append writes it: the file is whole between two appends. The end first,
    // for the newest messages; then the whole file, which an append in between may have
    // extended (the caller, comparing, then starts from the whole).
    std::string tail;
    {
      ScopedLock lock(GlobalFileLock());
      if (!ReadFileTail(path, kMaxNewestLookBackBytes, &tail)) tail.clear();
    }
    if (cancel_) return;
    std::vector<TranscriptEntry> newest = ReadNewestTranscriptEntries(tail, newest_bytes);
    if (!newest.empty()) sinks.newest(std::move(newest));
    std::string().swap(tail);
    if (cancel_) return;
    std::string bytes;
    {
      ScopedLock lock(GlobalFileLock());
      if (!ReadFileToString(path, &bytes)) bytes.clear();  // missing: nothing to show
    }
    if (cancel_) return;
    std::vector<TranscriptEntry> entries = ReadTranscriptEntries(bytes, &cancel_);
    if (!cancel_) sinks.all(std::move(entries));
  } catch (...) {
    // Out of memory: the viewer shows nothing more of this file.
  }
}

}  // namespace miravo
