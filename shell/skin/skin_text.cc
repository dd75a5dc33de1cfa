/*
 * Parses the skin's colour texts and converts between UTF-8 and UTF-16. Both converters start out
 * pointing at an empty inline buffer and switch to the result only as their last step, so each
 * early return leaves a valid empty text with ok() false. ProgramTextToUi chains the two, which
 * turns invalid input into an empty string.
 */
#include "shell/skin/skin_text.h"

#include <errno.h>

#include <climits>
#include <cstring>

#include "platform/text/utf16.h"

namespace miravo {
namespace {

// One "%d" of the colour format: optional blanks, optional sign, digits. Advances `at`;
// false when no number stands there. Values beyond int are clamped.
bool ReadNumber(std::string_view text, size_t* at, int* out) {
  // Works on a copy of the position; the caller's position and number change only on success.
  size_t i = *at;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  size_t digits = i;
  long long value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Growth stops once the value passes INT_MAX, so long long cannot overflow, yet the remaining
    // digits are still consumed and parsing resumes behind them.
    if (value < INT_MAX + 1LL) value = value * 10 + (text[i] - '0');
    ++i;
  }
  if (i == digits) return false;
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  *out = static_cast<int>(value);
  *at = i;
  return true;
}

}  // namespace

uint32_t ParseColor(std::string_view text) {
  int n[4] = {0, 0, 0, 0};
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      // Blanks are skipped only before a number, so "1 ,2" stops here and yields 1.
      if (at >= text.size() || text[at] != ',') break;
      ++at;
    }
    if (!ReadNumber(text, &at, &n[i])) break;
  }
  // Needs its own case: "-1,-1,-1" would otherwise pack to 0x00FFFFFF, as the missing fourth
  // number is 0.
  if (n[0] == -1 && n[1] == -1 && n[2] == -1) return 0xFFFFFFFF;
  return (static_cast<uint32_t>(n[0]) & 0xFF) | (static_cast<uint32_t>(n[1]) & 0xFF) << 8 |
         (static_cast<uint32_t>(n[2]) & 0xFF) << 16 | (static_cast<uint32_t>(n[3]) & 0xFF) << 24;
}

TextToWide::TextToWide(std::string_view text, int /*code_page*/) : data_(inline_) {
  inline_[0] = 0;
  // The text ends at its first zero byte, as a C string would.
  size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  size_t units = text.size() + 1;  // UTF-8 never needs more UTF-16 units than bytes
  char16_t* out = inline_;
  if (units > kInlineUnits) {
    heap_.reset(new (std::nothrow) char16_t[units]);
    if (!heap_) return;
    out = heap_.get();
  }
  const ptrdiff_t written = Utf8ToUtf16Into(text, out, units);
  if (written < 0) {
    // The failed conversion may have left partial output in either buffer, so both are reset.
    heap_.reset();
    inline_[0] = 0;
    return;
  }
  size_ = static_cast<size_t>(written);
  out[size_] = 0;
  data_ = out;
  ok_ = true;
}

WideToText::WideToText(std::u16string_view wide, int /*code_page*/) : data_(inline_) {
  inline_[0] = 0;
  size_t zero = wide.find(u'\0');
  if (zero != std::u16string_view::npos) wide = wide.substr(0, zero);
  // 254 units need 1531 bytes and stay inline; 255 need 1537 and go to the heap.
  size_t bytes_needed = wide.size() * 6 + 7;
  char* out = inline_;
  if (bytes_needed > kInlineBytes) {
    heap_.reset(new (std::nothrow) char[bytes_needed]);
    if (!heap_) return;
    out = heap_.get();
  }
  // One byte is held back for the terminator written below.
  const ptrdiff_t bytes = Utf16ToUtf8Into(wide, out, bytes_needed - 1);
  if (bytes < 0) {
    heap_.reset();
    inline_[0] = 0;
    errno = EILSEQ;
    return;
  }
  size_ = static_cast<size_t>(bytes);
  out[size_] = 0;
  data_ = out;
  ok_ = true;
}

std::string ProgramTextToUi(std::string_view text) {
  TextToWide wide(text, kCodePageProgram);
  return WideToText(wide.view(), kCodePageUtf8).ToString();
}

}  // namespace miravo
