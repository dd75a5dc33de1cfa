// The update list, "update.ini": which files make up a version, and how each one is known.
//
//   [Update]
//   Version=1.2.04                 the version the files belong to (numbers and dots)
//   [FileList]
//   File1=bin/update/lumobin       object path on the list's server
//   File1.Size=123456              bytes, decimal
//   File1.Sha256=9f86d08...        64 hex digits
//   File2=...
//
// Sections and keys are compared without case; the first of two equal keys counts; lines
// without '=' and lines beginning with ';' or '#' are ignored. The entries run from File1
// to the first missing or empty key. Each entry's file name is the value's text after its
// last '/' (else after its last '\', else the whole value); the list is refused as a whole
// when any entry is unusable: a name that is empty, ".", "..", longer than 255 bytes, holds
// a control character or a separator left after the cut, ends in one of the updater's own
// suffixes (".upg", ".bak"), or repeats another entry's name; a value over 259 characters;
// a size or hash that is missing or malformed. A list that could only half install is
// worse than no list.
//
// The parser is pure: bytes in, a list or an error out. The list's origin is checked
// before it is parsed (update_signature.h).
//
// Threading: any.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace miravo {

// Limits, each with its reason.
inline constexpr size_t kMaxUpdateListBytes = 64 * 1024;      // a list names files; 64 KiB is hundreds
inline constexpr size_t kMaxUpdateFiles = 500;                // more is a broken or hostile list
inline constexpr size_t kMaxUpdateValueChars = 259;           // the longest path value the list may hold
inline constexpr size_t kMaxUpdateNameBytes = 255;            // the longest file name a folder takes
inline constexpr uint64_t kMaxUpdateFileBytes = 1ull << 30;   // 1 GiB: no file of the suite comes near

struct UpdateFile {
  std::string path;  // the value as listed: object path on the server
  std::string name;  // the file name in the program folder
  uint64_t size = 0;
  std::array<uint8_t, 32> sha256{};
};

struct UpdateList {
  std::string version;
  std::vector<UpdateFile> files;
};

enum class UpdateListError {
  kNone,
  kTooLarge,
  kBadVersion,   // missing or not numbers and dots
  kTooManyFiles,
  kValueTooLong,
  kBadName,
  kDuplicateName,
  kBadSize,
  kBadHash,
};

struct UpdateListResult {
  UpdateListError error = UpdateListError::kNone;
  size_t entry = 0;  // 1-based entry number the error belongs to, 0 for the list
};

// Parses `text`. On failure `*out` is left unchanged.
[[nodiscard]] UpdateListResult ParseUpdateList(std::string_view text, UpdateList* out);

// The file name for a list value, by the rules above; false when it is unusable.
[[nodiscard]] bool UpdateFileName(std::string_view value, std::string* name);

// Compares two versions ("1.2.03" < "1.2.4" < "1.10"): numbers compared in order, a
// missing part counts as 0. False when either text is not numbers separated by dots.
[[nodiscard]] bool CompareVersions(std::string_view a, std::string_view b, int* order);

}  // namespace miravo
