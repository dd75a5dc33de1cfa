/*
 * Moves an XML file between disk and tree in one piece, keeping the byte-order mark out of the
 * parser's sight and in a flag.
 */
#include "core/xml/xml_document.h"

#include <string_view>

#include "base/mutex.h"
#include "core/util/file_locks.h"

namespace miravo {

bool XmlDocument::Load() {
  std::string bytes;
  if (!ReadFileToString(path_, &bytes)) return false;
  std::string_view text(bytes);
  has_bom_ = text.size() >= 3 && text.substr(0, 3) == std::string_view(kUtf8Bom, 3);
  // Only the view moves past the mark; `bytes` must stay alive until the parse returns.
  if (has_bom_) text.remove_prefix(3);
  return root_.Parse(text);
}

bool XmlDocument::Save(mode_t mode, FileOps* ops) const {
  std::string bytes;
  if (has_bom_) bytes.assign(kUtf8Bom, 3);
  root_.Serialize(&bytes);
  return WriteFileAtomic(path_, bytes, mode, ops);
}

std::string XmlFileText(const std::string& path) {
  ScopedLock lock(GlobalFileLock());
  XmlDocument doc(path);
  (void)doc.Load();  // a partial parse still answers what was read
  return doc.Root()->ToString();
}

}  // namespace miravo
