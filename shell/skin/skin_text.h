// Small text helpers of the skin windows: colours written in the skin ("r,g,b"), and the
// conversions between the program's narrow texts and UTF-16.
//
// On this platform the program's code page is UTF-8: whatever code page a caller names
// (936 for the program's own literals, 3 for the thread's, 65001 for UTF-8), the narrow
// side is UTF-8 and the conversion is real (platform/text/utf16.h, strict). Text that is
// not valid in its encoding converts to the empty text.
//
// Threading: any; each object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace miravo {

// Code pages callers name. wire format: do not renumber
inline constexpr int kCodePageProgram = 936;
inline constexpr int kCodePageThread = 3;
inline constexpr int kCodePageUtf8 = 65001;

// Up to four decimal numbers separated by commas ("%d,%d,%d,%d"; reading stops at the
// first piece that does not fit, and a missing number counts as 0), packed as bytes:
// first | second << 8 | third << 16 | fourth << 24, each number's low 8 bits. When the
// first three are all -1 the result is 0xFFFFFFFF ("no colour").
uint32_t ParseColor(std::string_view text);

// A zero-terminated narrow text converted to UTF-16 (terminator included). Texts of up to
// 512 bytes with the terminator use an inline buffer; longer ones a heap block.
class TextToWide {
 public:
  static constexpr size_t kInlineUnits = 512;

  TextToWide(std::string_view text, int code_page);
  TextToWide(const TextToWide&) = delete;
  TextToWide& operator=(const TextToWide&) = delete;

  // The converted text, zero-terminated; "" when the conversion failed.
  const char16_t* c_str() const { return data_; }
  std::u16string_view view() const { return std::u16string_view(data_, size_); }
  size_t size() const { return size_; }
  bool ok() const { return ok_; }
  bool on_heap() const { return heap_ != nullptr; }

 private:
  char16_t inline_[kInlineUnits];
  std::unique_ptr<char16_t[]> heap_;
  const char16_t* data_;
  size_t size_ = 0;
  bool ok_ = false;
};

// A UTF-16 text converted to narrow text. The space taken is 6 bytes per unit plus 7;
// up to 1536 bytes an inline buffer, above that a heap block.
class WideToText {
 public:
  static constexpr size_t kInlineBytes = 1536;

  WideToText(std::u16string_view wide, int code_page);
  WideToText(const WideToText&) = delete;
  WideToText& operator=(const WideToText&) = delete;

  const char* c_str() const { return data_; }
  std::string_view view() const { return std::string_view(data_, size_); }
  std::string ToString() const { return std::string(view()); }
  size_t size() const { return size_; }
  bool ok() const { return ok_; }
  bool on_heap() const { return heap_ != nullptr; }

 private:
  char inline_[kInlineBytes];
  std::unique_ptr<char[]> heap_;
  const char* data_;
  size_t size_ = 0;
  bool ok_ = false;
};

// A program literal made ready for the UI engine (which takes UTF-8): through
// TextToWide (936) and WideToText (65001).
std::string ProgramTextToUi(std::string_view text);

}  // namespace miravo
