#include "shell/skin/skin_text.h"

#include <errno.h>
#include <iconv.h>

#include <climits>
#include <cstring>

namespace miravo {
namespace {

// One conversion descriptor per direction and thread (opening one costs more than a
// short conversion).
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts all `in_size` bytes into `out` (room for `out_size` bytes); the bytes
  // written, or -1 on an invalid sequence, a cut-off sequence or a full output.
  ptrdiff_t Run(const char* in, size_t in_size, char* out, size_t out_size) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return -1;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // fresh state
    char* in_ptr = const_cast<char*>(in);
    char* out_ptr = out;
    size_t in_left = in_size;
    size_t out_left = out_size;
    if (iconv(cd_, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1)) return -1;
    if (iconv(cd_, nullptr, nullptr, &out_ptr, &out_left) == static_cast<size_t>(-1)) return -1;
    return out_ptr - out;
  }

 private:
  iconv_t cd_;
};

Converter& ToUtf16() {
  thread_local Converter converter("UTF-16LE", "UTF-8");
  return converter;
}
Converter& FromUtf16() {
  thread_local Converter converter("UTF-8", "UTF-16LE");
  return converter;
}

// One "%d" of the colour format: optional blanks, optional sign, digits. Advances `at`;
// false when no number stands there. Values beyond int are clamped.
bool ReadNumber(std::string_view text, size_t* at, int* out) {
  size_t i = *at;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  size_t digits = i;
  long long value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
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
      if (at >= text.size() || text[at] != ',') break;
      ++at;
    }
    if (!ReadNumber(text, &at, &n[i])) break;
  }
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
  ptrdiff_t bytes = ToUtf16().Run(text.data(), text.size(), reinterpret_cast<char*>(out), units * 2);
  if (bytes < 0) {
    heap_.reset();
    inline_[0] = 0;
    return;
  }
  size_ = static_cast<size_t>(bytes) / 2;
  out[size_] = 0;
  data_ = out;
  ok_ = true;
}

WideToText::WideToText(std::u16string_view wide, int /*code_page*/) : data_(inline_) {
  inline_[0] = 0;
  size_t zero = wide.find(u'\0');
  if (zero != std::u16string_view::npos) wide = wide.substr(0, zero);
  size_t bytes_needed = wide.size() * 6 + 7;
  char* out = inline_;
  if (bytes_needed > kInlineBytes) {
    heap_.reset(new (std::nothrow) char[bytes_needed]);
    if (!heap_) return;
    out = heap_.get();
  }
  ptrdiff_t bytes = FromUtf16().Run(reinterpret_cast<const char*>(wide.data()), wide.size() * 2, out, bytes_needed - 1);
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
