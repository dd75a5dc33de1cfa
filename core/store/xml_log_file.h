// XML log files: files that many entries extend, each one XML document in the core's text
// form, one root element holding the entries oldest first (the conversation transcripts
// "conflog/<uid>.xml", the day files "syslog/<day>.xml" and "notice/<day>.xml"):
//
//   [EF BB BF]<root a="1"><entry .../><entry>...</entry>...<entry/></root>
//             ^ start tag                                          ^ closing tag
//
// An append writes the new entries over the closing tag, followed by the closing tag
// again, in one write at that offset: the cost is that of the entries, whatever the file
// holds, and nothing before the offset is touched. A file the last append left whole ends
// with the closing tag; one that does not (a crash in mid-write, a file of another shape,
// an empty root written as "<root/>", a root that is not the first element) is read whole
// once with the core parser and written back atomically with the entries added. What a
// crash cut off is then the only thing lost: every entry completed before it stays. A file
// that does not parse is first copied aside ("<path>.damaged", ".damaged.2", ...).
//
// Whole ends say nothing of the middle, where a cut entry would hide every later one from
// the readers. So the first append of the process to a file parses it whole, as does the
// first append after the file changed in a way this process did not make (another inode,
// size or modification time than its last append left); a file that does not parse is
// then copied aside and written back as above. The process remembers, per path, the files
// it knows whole, so each later append reads only the file's two ends. A caller that holds
// a lock around each append checks ahead (CheckXmlLogAhead), so that the parse of a large
// file does not hold that lock.
//
// Entries are what the core serialiser writes; the append parses them first (inside the
// root, so the whole file stays within the parser's nesting bound) and refuses any that do
// not parse, and bytes that are not UTF-8 become U+FFFD: the file stays one document every
// reader of it can load.
//
// Past `rotate_bytes` the file is moved to "<name>.1.xml" (older ones move up a number
// first: ".1" to ".2", ...; none is dropped) and the entries start a new file of the same
// name, so the file never grows without bound and its readers keep reading the current one. A new file keeps the byte-order mark of the old.
//
// Threading: any; the one state, the files known whole, has its own lock. Callers
// serialise appends to one file (the log writer of xml_log_writer.h takes the global file
// lock around each).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace miravo {

class XmlElement;

// Past this size a transcript or day file is rotated (bytes). A conversation of this size
// holds tens of thousands of messages, more than its viewer shows at once.
inline constexpr uint64_t kXmlLogRotateBytes = uint64_t{16} << 20;

struct XmlLogAppend {
  std::string_view root;     // name of the top-level element that holds the entries
  std::string_view entries;  // serialised elements, appended in order; may be empty
  uint64_t rotate_bytes = kXmlLogRotateBytes;  // 0: never rotated
  // Changes the root's attributes before the write (it sees the attributes only, never
  // the entries); the notice list's unread count. Null: the start tag stays as it is.
  std::function<void(XmlElement* root)> edit_root;
  bool sync = true;  // fdatasync before answering
};

struct XmlLogResult {
  bool ok = false;        // the entries are in the file
  bool rotated = false;   // the old file moved to "<name>.1.xml" first
  bool rewritten = false; // the file was read whole and written back (see above)
  bool checked = false;   // the file was parsed whole first: its middle was unknown
};

// Appends `what.entries` as the last children of the first top-level element `what.root`
// of the file at `path` (created with mode 0600 when missing; a root is added when the
// file has none). Fails, leaving the file as it was, when the entries do not parse or the
// file cannot be written.
XmlLogResult AppendToXmlLog(const std::string& path, const XmlLogAppend& what);

// The check of the middle that the next append to the file at `path` would make, made
// ahead: the bytes are read under `lock` (that which the caller holds around its appends;
// not held on entry), parsed outside it, and a file that parses whole (with `root` first,
// as above) is known whole from then on, until it changes. A file this process already
// knows whole costs one lstat; a damaged one is left to the append, which sets it aside.
void CheckXmlLogAhead(const std::string& path, std::string_view root, RecursiveMutex* lock);

// "<folder>/<name>.<n>.xml" for "<folder>/<name>.xml" (any other path: "<path>.<n>"); 1 is
// the newest rotated file.
std::string RotatedXmlLogPath(const std::string& path, int n = 1);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD (EF BF BD).
std::string ValidUtf8(std::string_view text);

}  // namespace miravo
