// Reading cabinet (MS-CAB) files: open one from a file or from bytes in memory, list its
// entries with their stored name, size, DOS date and time and attributes, and decompress an
// entry into a byte string or onto an open file descriptor. Stored, MSZIP, Quantum and LZX
// folders are read; cabinets that span several files are not (an entry continued in
// another cabinet fails to extract).
//
// A damaged cabinet is answered, never trusted: a bad header makes Open* answer null, and
// damaged or missing data makes the extraction of the entries that need it answer false.
// Data blocks with a non-zero checksum are verified.
//
// Entry names are handed out as stored (folders separated by "\"); CabEntryRelativePath
// (cab_entry_name.h) turns one into a relative path that is safe to create.
//
// Threading: one thread at a time per CabArchive; separate objects are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace miravo {

// Entry attribute bits as stored in the cabinet. wire format: do not renumber
inline constexpr uint16_t kCabAttrReadOnly = 0x01;
inline constexpr uint16_t kCabAttrHidden = 0x02;
inline constexpr uint16_t kCabAttrSystem = 0x04;
inline constexpr uint16_t kCabAttrArchive = 0x20;
inline constexpr uint16_t kCabAttrExecute = 0x40;
inline constexpr uint16_t kCabAttrUtf8Name = 0x80;  // the name is UTF-8 (else a single-byte code page)

struct CabEntry {
  std::string name;         // as stored: "\" separates folders; bytes passed unchanged
  uint32_t size = 0;        // uncompressed bytes
  uint16_t dos_date = 0;    // bits 15-9 year - 1980, 8-5 month, 4-0 day
  uint16_t dos_time = 0;    // bits 15-11 hour, 10-5 minute, 4-0 second / 2
  uint16_t attributes = 0;  // kCabAttr* bits
};

class CabArchive {
 public:
  // Default cap of ExtractToBytes: an entry held in memory larger than this is a mistake
  // of the caller, not a file to load (bytes).
  static constexpr size_t kDefaultMaxBytes = 64u << 20;

  // True when the decompression library works on this machine (its file-offset type
  // matches ours); every Open* answers null otherwise.
  static bool Available();

  // Opens the cabinet file at `path` (kept open until the object is destroyed). Null when
  // it cannot be opened or is not a readable cabinet.
  static std::unique_ptr<CabArchive> OpenFile(const std::string& path);
  // Opens a cabinet held in memory; the bytes are copied. Null when they are not a
  // readable cabinet.
  static std::unique_ptr<CabArchive> OpenBytes(std::string_view bytes);

  ~CabArchive();
  CabArchive(const CabArchive&) = delete;
  CabArchive& operator=(const CabArchive&) = delete;

  // The entries in stored order.
  const std::vector<CabEntry>& entries() const { return entries_; }

  // Decompresses entry `index` into *out. False (and *out unchanged) for a bad index, an
  // entry larger than `max_bytes`, or damaged data.
  [[nodiscard]] bool ExtractToBytes(size_t index, std::string* out, size_t max_bytes = kDefaultMaxBytes);

  // Decompresses entry `index` and writes it to `fd` from its current position. False for a
  // bad index, an entry larger than `max_bytes`, damaged data or a failed write; never
  // more than the entry's stored size is written. The bytes written before a failure stay
  // written, so the caller discards the file.
  [[nodiscard]] bool ExtractToFd(size_t index, int fd, size_t max_bytes = kDefaultMaxBytes);

 private:
  struct Impl;
  explicit CabArchive(std::unique_ptr<Impl> impl);
  static std::unique_ptr<CabArchive> OpenImpl(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  std::vector<CabEntry> entries_;
};

}  // namespace miravo
