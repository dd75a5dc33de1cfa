#include "platform/text/utf16.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>

namespace miravo {
namespace {

// One conversion descriptor per direction and thread (opening one costs more than a
// short conversion).
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts from *in (advancing it and *in_left) into *out (advancing it and *out_left),
  // from a fresh state; false when it stopped early: an invalid or cut-off sequence at
  // *in, or a full output.
  bool Run(const char** in, size_t* in_left, char** out, size_t* out_left) {
    if (!ok()) return false;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* in_ptr = const_cast<char*>(*in);
    const bool done = iconv(cd_, &in_ptr, in_left, out, out_left) != static_cast<size_t>(-1) &&
                      iconv(cd_, nullptr, nullptr, out, out_left) != static_cast<size_t>(-1);
    *in = in_ptr;
    return done;
  }

  // Converts all `in_size` bytes into `out`; the bytes written, or -1.
  ptrdiff_t RunAll(const char* in, size_t in_size, char* out, size_t out_size) {
    char* out_ptr = out;
    if (!Run(&in, &in_size, &out_ptr, &out_size)) return -1;
    return out_ptr - out;
  }

  // Converts all `in_size` bytes into `out` (room enough: `out_size` bytes), writing
  // `replacement` for each `unit` bytes of input that do not start a valid character; the
  // bytes written.
  size_t RunReplacing(const char* in, size_t in_size, size_t unit, std::string_view replacement, char* out,
                      size_t out_size) {
    char* out_ptr = out;
    while (in_size > 0 && !Run(&in, &in_size, &out_ptr, &out_size)) {
      if (!ok() || out_size < replacement.size()) break;
      std::memcpy(out_ptr, replacement.data(), replacement.size());
      out_ptr += replacement.size();
      out_size -= replacement.size();
      const size_t skip = std::min(unit, in_size);
      in += skip;
      in_size -= skip;
    }
    return static_cast<size_t>(out_ptr - out);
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

// U+FFFD in each encoding.
constexpr char16_t kReplacementUnit = 0xFFFD;
constexpr char kReplacementUtf8[] = "\xEF\xBF\xBD";

}  // namespace

ptrdiff_t Utf8ToUtf16Into(std::string_view text, char16_t* out, size_t room) {
  const ptrdiff_t bytes = ToUtf16().RunAll(text.data(), text.size(), reinterpret_cast<char*>(out), room * 2);
  return bytes < 0 ? -1 : bytes / 2;
}

ptrdiff_t Utf16ToUtf8Into(std::u16string_view text, char* out, size_t room) {
  return FromUtf16().RunAll(reinterpret_cast<const char*>(text.data()), text.size() * 2, out, room);
}

std::u16string Utf8ToUtf16(std::string_view text) {
  // One unit at the most per byte, a replacement included.
  std::u16string out(text.size(), u'\0');
  const std::string_view replacement(reinterpret_cast<const char*>(&kReplacementUnit), 2);
  const size_t bytes = ToUtf16().RunReplacing(text.data(), text.size(), 1, replacement,
                                              reinterpret_cast<char*>(out.data()), out.size() * 2);
  out.resize(bytes / 2);
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  // Three bytes at the most per unit, a replacement included (a pair of units makes 4).
  std::string out(text.size() * 3, '\0');
  const size_t bytes = FromUtf16().RunReplacing(reinterpret_cast<const char*>(text.data()), text.size() * 2, 2,
                                                std::string_view(kReplacementUtf8, 3), out.data(), out.size());
  out.resize(bytes);
  return out;
}

}  // namespace miravo
