// An XML file on disk and the tree parsed from it: the client's configuration files and
// per-user caches are loaded, changed as a tree and saved whole.
//
// Load remembers whether the file began with the UTF-8 byte-order mark (EF BB BF); Save
// writes it back only then. Save replaces the file atomically (temporary file in the same
// folder, flushed, renamed over the old one), so a crash or a failed write leaves the old
// file whole.
//
// Threading: a document is used by one thread at a time. Files that several threads read
// and write are loaded and saved under the global file lock.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/file_ops.h"
#include "core/xml/xml_element.h"

namespace miravo {

class XmlDocument {
 public:
  // An empty root (no name), the path, no byte-order mark.
  explicit XmlDocument(std::string path = std::string()) : path_(std::move(path)) {}
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // The root: a real element with an empty name whose children are the top-level elements.
  XmlElement* Root() { return &root_; }
  const XmlElement* Root() const { return &root_; }
  const std::string& path() const { return path_; }
  void set_path(std::string path) { path_ = std::move(path); }
  bool has_bom() const { return has_bom_; }
  void set_bom(bool bom) { has_bom_ = bom; }

  // Reads the file and parses it into the root (without clearing it first; the text ends
  // at the first zero byte). False when the file cannot be read (root and mark flag stay as
  // they were) or does not parse (what was completed stays in the root).
  [[nodiscard]] bool Load();

  // Writes the mark (when the loaded file had one) and the root's text form. A new file gets
  // `mode` (0600 for files that may hold secrets); an existing one keeps its mode. False, with
  // the old file untouched, when any step fails. `ops` (null: the real ones) is for tests.
  [[nodiscard]] bool Save(mode_t mode = 0644, FileOps* ops = nullptr) const;

 private:
  XmlElement root_{std::string_view()};
  std::string path_;
  bool has_bom_ = false;
};

// Under the global file lock: loads the file into a fresh document and answers the text
// form of its root (its top-level elements; what was completed when the file does not
// parse); "" when the file is missing or empty.
std::string XmlFileText(const std::string& path);

// The UTF-8 byte-order mark. wire format: do not renumber
inline constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";

}  // namespace miravo
