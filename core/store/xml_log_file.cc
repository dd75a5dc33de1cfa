#include "core/store/xml_log_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <unordered_map>

#include "base/file_ops.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/xml/xml_document.h"
#include "core/xml/xml_element.h"
#include "core/xml/xml_parser.h"
#include "platform/text/utf16.h"

namespace miravo {

namespace {

// How much of the file's start is read to find the root's start tag, and of its end to
// find the closing tag (bytes). A start tag longer than this takes the slow way.
constexpr size_t kHeadBytes = 4096;
constexpr size_t kTailSlack = 64;  // blanks allowed after the closing tag

constexpr std::string_view kBom(kUtf8Bom, 3);

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool OnlyBlanks(std::string_view text) { return std::all_of(text.begin(), text.end(), IsBlank); }

// Closes the descriptor when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool PWriteAll(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

bool PReadAll(int fd, size_t size, off_t offset, std::string* out) {
  out->resize(size);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out->data() + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// "<root a="1">" for an element without children (its text form ends in "/>").
std::string StartTag(const XmlElement& root) {
  std::string text = root.ToString();
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "/>") == 0) text.replace(text.size() - 2, 2, ">");
  return text;
}

std::string FreshStartTag(std::string_view name, const XmlLogAppend& what) {
  XmlElement root(name);
  if (what.edit_root) what.edit_root(&root);
  return StartTag(root);
}

// What identifies a file's content as this process left it: a file replaced (a new
// inode), grown, cut or written since has another stamp.
struct LogStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;

  static LogStamp Of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  }
  bool operator==(const LogStamp&) const = default;
};

// The files this process knows to be whole, each with the stamp it left it at. An append
// to a file that still carries its stamp reads only the file's two ends; any other file
// (the first append of the process, or one changed by another writer) is parsed whole
// first. One entry per log file the process appended to: a few hundred at most.
class WholeLogs {
 public:
  // Thread: any.
  bool Holds(const std::string& path, const struct stat& st) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    const auto it = stamps_.find(path);
    return it != stamps_.end() && it->second == LogStamp::Of(st);
  }
  // After a successful append, which leaves the file whole. Thread: any.
  void Remember(const std::string& path) EXCLUDES(mu_) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      Forget(path);
    } else {
      Remember(path, st);
    }
  }
  // The file as `st` describes it is whole. Thread: any.
  void Remember(const std::string& path, const struct stat& st) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    stamps_[path] = LogStamp::Of(st);
  }
  // After a failed one, which may have left it otherwise. Thread: any.
  void Forget(const std::string& path) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    stamps_.erase(path);
  }

  static WholeLogs* Process() {
    static WholeLogs* const logs = new WholeLogs;  // never destroyed: appends may run at exit
    return logs;
  }

 private:
  Mutex mu_;
  std::unordered_map<std::string, LogStamp> stamps_ GUARDED_BY(mu_);
};

// Where a file that does not parse is kept: the first of "<path>.damaged",
// "<path>.damaged.2", ... that does not exist yet.
std::string DamagedPath(const std::string& path) {
  std::string candidate = path + ".damaged";
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(candidate, ec); ++n) candidate = path + ".damaged." + std::to_string(n);
  return candidate;
}

// Moves every older rotated file one number up ("<name>.2.xml" to ".3", then ".1" to
// ".2"), so that "<name>.1.xml" is free for the file being rotated and no old entry is lost.
bool MakeRoomForRotation(const std::string& path) {
  std::error_code ec;
  int last = 0;
  while (std::filesystem::exists(RotatedXmlLogPath(path, last + 1), ec)) ++last;
  for (int n = last; n >= 1; --n) {
    if (::rename(RotatedXmlLogPath(path, n).c_str(), RotatedXmlLogPath(path, n + 1).c_str()) != 0) return false;
  }
  return true;
}

// The root's start tag at the file's start: its offset and text. False when the file does
// not begin with it (after an optional byte-order mark).
bool FindStartTag(std::string_view head, std::string_view name, size_t* offset, std::string_view* tag) {
  const size_t at = head.starts_with(kBom) ? kBom.size() : 0;
  std::string_view rest = head.substr(at);
  if (rest.size() < name.size() + 2 || rest[0] != '<' || rest.substr(1, name.size()) != name) return false;
  const char after = rest[name.size() + 1];
  if (!IsBlank(after) && after != '>' && after != '/') return false;
  bool quoted = false;
  for (size_t i = name.size() + 1; i < rest.size(); ++i) {
    if (rest[i] == '"') quoted = !quoted;
    if (rest[i] == '>' && !quoted) {
      if (rest[i - 1] == '/') return false;  // an empty root: the slow way
      *offset = at;
      *tag = rest.substr(0, i + 1);
      return true;
    }
  }
  return false;
}

// The offset of the closing tag that ends the file (blanks after it allowed); false when
// the file does not end with it.
bool FindClosingTag(int fd, off_t size, std::string_view closing, off_t* offset) {
  const size_t want = std::min(static_cast<size_t>(size), closing.size() + kTailSlack);
  std::string tail;
  if (!PReadAll(fd, want, size - static_cast<off_t>(want), &tail)) return false;
  size_t end = tail.size();
  while (end > 0 && IsBlank(tail[end - 1])) --end;
  if (end < closing.size() || std::string_view(tail).substr(end - closing.size(), closing.size()) != closing) {
    return false;
  }
  *offset = size - static_cast<off_t>(want) + static_cast<off_t>(end - closing.size());
  return true;
}

// The entries as they will stand in the file: parsed inside the root exactly as a reader of
// the file will parse them, and written back by the serialiser. False when they do not
// parse there.
bool CheckedEntries(std::string_view name, std::string_view entries, std::string* out) {
  const std::string valid = ValidUtf8(entries);
  std::string wrapped = "<" + std::string(name) + ">" + valid + "</" + std::string(name) + ">";
  std::unique_ptr<XmlElement> doc = XmlElement::NewRoot();
  if (!doc->Parse(wrapped)) return false;
  *out = doc->FirstChildElement()->InnerText(true);
  return true;
}

// Parses the file's text into `doc`; false when some of it did not parse (what was read
// before the fault stays). A file that begins with the root's start tag is read as that
// element's content, so a cut-off end (a crash in mid-write) loses only the unfinished
// entry, not the open root around everything before it.
bool ParseLog(std::string_view bytes, std::string_view name, XmlElement* doc) {
  size_t offset = 0;
  std::string_view tag;
  if (!FindStartTag(bytes, name, &offset, &tag)) {
    std::string_view text = bytes.substr(bytes.starts_with(kBom) ? kBom.size() : 0);
    return doc->Parse(text) || OnlyBlanks(text);
  }
  std::unique_ptr<XmlElement> start = XmlElement::FromText(tag);
  XmlElement* root = doc->AddChild(name);
  root->Assign(start->FirstChildElement());
  const std::string_view body = bytes.substr(offset + tag.size());
  size_t consumed = 0;
  if (!XmlParseElement(root, body.data(), body.size(), &consumed)) return false;
  return consumed >= body.size() || doc->Parse(body.substr(consumed));  // elements after the root
}

// Whether the file's bytes parse whole, as every reader of the file parses them.
bool ParsesWhole(std::string_view bytes, std::string_view name) {
  std::unique_ptr<XmlElement> doc = XmlElement::NewRoot();
  return ParseLog(bytes, name, doc.get());
}

// Adds the entries to the tree of the file's bytes and writes it back atomically.
XmlLogResult Rewrite(const std::string& path, const std::string& bytes, const XmlLogAppend& what,
                     const std::string& entries) {
  XmlLogResult result;
  result.rewritten = true;
  std::unique_ptr<XmlElement> doc = XmlElement::NewRoot();
  if (!ParseLog(bytes, what.root, doc.get())) {
    // Kept as it was; the file goes on with what could be read.
    if (!WriteFileAtomic(DamagedPath(path), bytes, 0600)) return result;
  }
  XmlElement* root = doc->ChildByName(what.root);
  if (root->is_handle()) root = doc->AddChild(what.root);
  std::string head = std::string_view(bytes).starts_with(kBom) ? std::string(kBom) : std::string();
  if (what.rotate_bytes != 0 && root->FirstChildElement()->IsValid() &&
      bytes.size() + entries.size() > what.rotate_bytes) {
    std::string old = head;
    doc->Serialize(&old);
    if (!MakeRoomForRotation(path) || !WriteFileAtomic(RotatedXmlLogPath(path), old, 0600)) return result;
    result.rotated = true;
    doc->Clear();
    root = doc->AddChild(what.root);
  }
  if (what.edit_root) what.edit_root(root);
  if (!entries.empty()) (void)root->InsertXml(entries);  // checked: it parses
  doc->Serialize(&head);
  result.ok = WriteFileAtomic(path, head, 0600);
  return result;
}

// Reads the whole file and rewrites it as above.
XmlLogResult Rewrite(const std::string& path, int fd, off_t size, const XmlLogAppend& what,
                     const std::string& entries) {
  std::string bytes;
  if (!PReadAll(fd, static_cast<size_t>(size), 0, &bytes)) return XmlLogResult{.rewritten = true};
  return Rewrite(path, bytes, what, entries);
}

// AppendToXmlLog but for the record of the files known whole.
XmlLogResult Append(const std::string& path, const XmlLogAppend& what) {
  XmlLogResult result;
  std::string entries;
  if (what.root.empty() || !CheckedEntries(what.root, what.entries, &entries)) return result;
  const std::string closing = "</" + std::string(what.root) + ">";

  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return result;
  const off_t size = st.st_size;

  std::string head;
  if (!PReadAll(fd.get(), std::min(static_cast<size_t>(size), kHeadBytes), 0, &head)) return result;
  const bool bom = std::string_view(head).starts_with(kBom);
  const std::string mark = bom ? std::string(kBom) : std::string();

  std::string write;    // what goes at `at`
  off_t at = 0;
  std::string new_tag;  // the start tag when it changes in place
  size_t tag_offset = 0;
  if (static_cast<size_t>(size) == head.size() && OnlyBlanks(std::string_view(head).substr(mark.size()))) {
    // Empty (or emptied, its mark kept): the document starts here.
    write = mark + FreshStartTag(what.root, what) + entries + closing;
  } else {
    std::string_view tag;
    off_t closing_at = 0;
    if (!FindStartTag(head, what.root, &tag_offset, &tag) || !FindClosingTag(fd.get(), size, closing, &closing_at) ||
        closing_at < static_cast<off_t>(tag_offset + tag.size())) {
      return Rewrite(path, fd.get(), size, what, entries);
    }
    if (!WholeLogs::Process()->Holds(path, st)) {
      // Whole at both ends says nothing of the middle: a cut entry there would hide from
      // every reader all that is appended after it. Read once per process and file, so
      // appends after the first stay as cheap as their entries.
      result.checked = true;
      std::string bytes;
      if (!PReadAll(fd.get(), static_cast<size_t>(size), 0, &bytes)) return result;
      if (!ParsesWhole(bytes, what.root)) {
        XmlLogResult rewrite = Rewrite(path, bytes, what, entries);
        rewrite.checked = true;
        return rewrite;
      }
    }
    if (what.rotate_bytes != 0 && static_cast<uint64_t>(closing_at) + entries.size() + closing.size() > what.rotate_bytes) {
      fd.Close();
      if (!MakeRoomForRotation(path) || ::rename(path.c_str(), RotatedXmlLogPath(path).c_str()) != 0) return result;
      result.rotated = true;
      result.ok = WriteFileAtomic(path, mark + FreshStartTag(what.root, what) + entries + closing, 0600);
      return result;
    }
    if (what.edit_root) {
      std::unique_ptr<XmlElement> parsed = XmlElement::FromText(tag);
      XmlElement* root = parsed->ChildByName(what.root);
      if (root->is_handle()) return Rewrite(path, fd.get(), size, what, entries);
      what.edit_root(root);
      new_tag = StartTag(*root);
      if (new_tag == tag) {
        new_tag.clear();
      } else if (new_tag.size() != tag.size()) {
        return Rewrite(path, fd.get(), size, what, entries);  // the entries would have to move
      }
    }
    write = entries + closing;
    at = closing_at;
  }

  if (!PWriteAll(fd.get(), write, at)) {
    // The closing tag back where it was, when the disk lets us; else the next append
    // repairs the file.
    if (PWriteAll(fd.get(), closing, at)) (void)::ftruncate(fd.get(), at + static_cast<off_t>(closing.size()));
    return result;
  }
  const off_t end = at + static_cast<off_t>(write.size());
  if (end < size && ::ftruncate(fd.get(), end) != 0) return result;
  // The count in the start tag changes after the entries are in: a crash in between
  // loses only the count's step.
  if (!new_tag.empty() && !PWriteAll(fd.get(), new_tag, static_cast<off_t>(tag_offset))) return result;
  if (what.sync && ::fdatasync(fd.get()) != 0) return result;
  result.ok = true;
  return result;
}

}  // namespace

std::string ValidUtf8(std::string_view text) { return Utf16ToUtf8(Utf8ToUtf16(text)); }

std::string RotatedXmlLogPath(const std::string& path, int n) {
  const std::string number = "." + std::to_string(n);
  const size_t slash = path.find_last_of('/');
  if (path.ends_with(".xml") && path.size() - 4 > (slash == std::string::npos ? 0 : slash + 1)) {
    return path.substr(0, path.size() - 4) + number + ".xml";
  }
  return path + number;
}

void CheckXmlLogAhead(const std::string& path, std::string_view root, RecursiveMutex* lock) {
  WholeLogs* const whole = WholeLogs::Process();
  std::string bytes;
  struct stat st;
  {
    ScopedLock locked(lock);
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || whole->Holds(path, st)) return;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return;
    if (!PReadAll(fd.get(), static_cast<size_t>(st.st_size), 0, &bytes)) return;
  }
  // An append in between changes the stamp, and the append after it checks again.
  if (ParsesWhole(bytes, root)) whole->Remember(path, st);
}

XmlLogResult AppendToXmlLog(const std::string& path, const XmlLogAppend& what) {
  const XmlLogResult result = Append(path, what);
  // Every way that succeeds leaves the file whole: checked, new, or written from a tree.
  if (result.ok) {
    WholeLogs::Process()->Remember(path);
  } else {
    WholeLogs::Process()->Forget(path);
  }
  return result;
}

}  // namespace miravo
