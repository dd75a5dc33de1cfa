#include "messaging/conference/transcript_loader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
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
// The older messages are parsed in pieces of about this size (bytes): the loader never
// holds the whole file, and what it allocates and frees stays small.
constexpr size_t kPieceBytes = 256 * 1024;
// The file's first start tag ("conflog" with its attributes) within this many bytes.
constexpr size_t kMaxHeadBytes = 4096;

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

// An open file, read at offsets: the end and then the pieces before it come from one file,
// even when the log writer replaces it meanwhile (a rotation, a rewrite: a new file each).
class FileReader {
 public:
  explicit FileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  bool Size(uint64_t* size) const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size < 0) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
  }
  // Exactly `length` bytes at `offset`.
  bool Read(uint64_t offset, size_t length, std::string* out) const {
    out->resize(length);
    size_t got = 0;
    while (got < length) {
      const ssize_t n = ::pread(fd_, out->data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  const int fd_;
};

// Whether the core parser reads `text` (ending in "</conflog><x/>") as one "conflog" element
// and the mark "x" after it, as the whole file's parse would read the part it stands for:
// every element the part opens is closed in it, and it closes none it did not open. The
// entries of the element's messages are appended to `out` (may be null).
bool OneLogThenMark(std::string_view text, std::vector<TranscriptEntry>* out) {
  std::unique_ptr<XmlElement> root = XmlElement::NewRoot();
  if (!root->Parse(text)) return false;
  XmlElement* log = root->FirstChildElement();
  XmlElement* mark = log->NextSiblingElement();
  if (log->NameView() != kTranscriptRoot || mark->NameView() != "x" || mark->NextSiblingElement()->IsValid()) {
    return false;
  }
  if (out != nullptr) AppendEntries(log, nullptr, out);
  return true;
}

// The entries of `content` when it is whole content of the file's "conflog" element (see
// OneLogThenMark); false, with `out` unchanged, when it is not.
bool ParseContent(std::string_view content, std::vector<TranscriptEntry>* out) {
  std::string text;
  text.reserve(content.size() + 32);
  text += "<conflog>";
  text += content;
  text += "</conflog><x/>";
  std::vector<TranscriptEntry> entries;
  if (!OneLogThenMark(text, &entries)) return false;
  out->insert(out->end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  return true;
}

// Whether `at` in `bytes` starts a "message" start tag (not another name that begins alike).
bool IsMessageStart(std::string_view bytes, size_t at) {
  const size_t after = at + kMessageOpen.size();
  return bytes.substr(at).starts_with(kMessageOpen) && (after >= bytes.size() || !IsNameByte(bytes[after]));
}

// ReadNewestTranscriptEntries, answering also where in `bytes` the newest entries begin
// (npos when none are found).
size_t FindNewest(std::string_view bytes, size_t tail_bytes, std::vector<TranscriptEntry>* out) {
  while (!bytes.empty() && IsBlank(bytes.back())) bytes.remove_suffix(1);
  if (!bytes.ends_with(kLogClose)) return std::string_view::npos;
  const std::string_view content = bytes.substr(0, bytes.size() - kLogClose.size());
  for (size_t back = std::max<size_t>(tail_bytes, 1);; back *= 2) {
    const size_t from = bytes.size() > back ? bytes.size() - back : 0;
    int tries = 0;
    for (size_t at = content.find(kMessageOpen, from); at != std::string_view::npos && tries < kMaxBoundaryTries;
         at = content.find(kMessageOpen, at + 1)) {
      if (!IsMessageStart(content, at)) continue;
      ++tries;
      std::vector<TranscriptEntry> entries;
      if (ParseContent(content.substr(at), &entries) && !entries.empty()) {
        *out = std::move(entries);
        return at;
      }
    }
    if (from == 0 || back >= kMaxNewestLookBackBytes) return std::string_view::npos;
  }
}

// Hands the entries before `boundary` (where the newest begin) to `sinks.older`, piece by
// piece, oldest first; true when the file's head and its pieces make up, with the newest,
// one "conflog" element that the whole file's parse reads the same; false (some may have
// been handed over) when they do not, or on `cancel`.
bool ReadOlderPieces(const FileReader& file, uint64_t boundary, const std::atomic<bool>& cancel,
                     const TranscriptLoader::Sinks& sinks) {
  // The head: "[byte-order mark]<conflog ...>", the file's first start tag.
  std::string chunk;
  if (!file.Read(0, static_cast<size_t>(std::min<uint64_t>(boundary, kMaxHeadBytes)), &chunk)) return false;
  const size_t begin = std::string_view(chunk).starts_with(std::string_view(kUtf8Bom, 3)) ? 3 : 0;
  const size_t open = chunk.find("<conflog", begin);
  const size_t close = open == std::string::npos ? std::string::npos : chunk.find('>', open);
  if (close == std::string::npos ||
      !OneLogThenMark(chunk.substr(begin, close + 1 - begin) + "</conflog><x/>", nullptr)) {
    return false;
  }
  // Then pieces of about kPieceBytes, oldest first, each ending right before a message
  // start tag (the last ones in the piece tried first) or at the newest messages.
  uint64_t pos = close + 1;
  while (pos < boundary) {
    bool taken = false;
    for (size_t want = kPieceBytes; !taken; want *= 2) {
      if (cancel) return false;
      const uint64_t end = std::min<uint64_t>(boundary, pos + want);
      if (!file.Read(pos, static_cast<size_t>(end - pos), &chunk)) return false;
      std::vector<TranscriptEntry> entries;
      size_t piece = std::string::npos;
      if (end == boundary) {
        if (!ParseContent(chunk, &entries)) return false;
        piece = chunk.size();
      } else {
        int tries = 0;
        for (size_t at = chunk.rfind(kMessageOpen); at != std::string::npos && at > 0 && tries < kMaxBoundaryTries;
             at = chunk.rfind(kMessageOpen, at - 1)) {
          if (!IsMessageStart(chunk, at)) continue;
          ++tries;
          if (ParseContent(std::string_view(chunk).substr(0, at), &entries)) {
            piece = at;
            break;
          }
        }
        if (piece == std::string::npos && want >= kMaxNewestLookBackBytes) return false;
      }
      if (piece == std::string::npos) continue;
      if (!entries.empty()) sinks.older(std::move(entries));
      pos += piece;
      taken = true;
    }
  }
  return true;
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
  std::vector<TranscriptEntry> newest;
  (void)FindNewest(bytes, tail_bytes, &newest);
  return newest;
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
    FileReader file(path);
    uint64_t size = 0;
    std::string tail;
    {
      // Not while an append writes it: the file is whole between two appends. Appends
      // write past the newest message's start only, so the pieces before it, read later
      // from the same file, stay as they were.
      ScopedLock lock(GlobalFileLock());
      if (!file.Size(&size) || !file.Read(size - std::min<uint64_t>(size, kMaxNewestLookBackBytes),
                                          static_cast<size_t>(std::min<uint64_t>(size, kMaxNewestLookBackBytes)),
                                          &tail)) {
        sinks.all({});  // missing or unreadable: nothing to show
        return;
      }
    }
    std::vector<TranscriptEntry> newest;
    const size_t at = FindNewest(tail, newest_bytes, &newest);
    if (at != std::string_view::npos) {
      sinks.newest(std::move(newest));
      const uint64_t boundary = size - tail.size() + at;
      std::string().swap(tail);
      if (ReadOlderPieces(file, boundary, cancel_, sinks)) {
        sinks.complete();
        return;
      }
    }
    if (cancel_) return;
    // A file of another shape (or a damaged one): parsed whole, as it stands now.
    std::string bytes;
    {
      ScopedLock lock(GlobalFileLock());
      if (!file.Size(&size) || !file.Read(0, static_cast<size_t>(size), &bytes)) bytes.clear();
    }
    if (cancel_) return;
    std::vector<TranscriptEntry> entries = ReadTranscriptEntries(bytes, &cancel_);
    if (!cancel_) sinks.all(std::move(entries));
  } catch (...) {
    // Out of memory: the viewer shows nothing more of this file.
  }
}

}  // namespace miravo
