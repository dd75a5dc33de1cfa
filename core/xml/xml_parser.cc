#include "core/xml/xml_parser.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/xml/xml_arena.h"

namespace miravo {
namespace {

// A repeated attribute name overwrites the earlier value in its place. Start tags with up to
// this many attributes find an earlier one by a search of the element's list; beyond it the
// names go into an ordered index, so that a hostile tag with many distinct names costs
// n log n, not n * n / 2, comparisons.
constexpr size_t kLinearAttributes = 16;

constexpr uint8_t kBlank = 1;      // tab, line feed, carriage return, space
constexpr uint8_t kNameStart = 2;  // A-Z a-z
constexpr uint8_t kNameChar = 4;   // A-Z a-z 0-9 _ .
constexpr uint8_t kEscaped = 8;    // < > & ' " and the zero byte that ends a text

struct CharTable {
  uint8_t bits[256] = {};
  constexpr CharTable() {
    bits[static_cast<uint8_t>('\t')] = kBlank;
    bits[static_cast<uint8_t>('\n')] = kBlank;
    bits[static_cast<uint8_t>('\r')] = kBlank;
    bits[static_cast<uint8_t>(' ')] = kBlank;
    for (int c = 'A'; c <= 'Z'; ++c) bits[c] = kNameStart | kNameChar;
    for (int c = 'a'; c <= 'z'; ++c) bits[c] = kNameStart | kNameChar;
    for (int c = '0'; c <= '9'; ++c) bits[c] = kNameChar;
    bits[static_cast<uint8_t>('_')] = kNameChar;
    bits[static_cast<uint8_t>('.')] = kNameChar;
    for (char c : {'<', '>', '&', '\'', '"', '\0'}) bits[static_cast<uint8_t>(c)] = kEscaped;
  }
};
constexpr CharTable kChars;

inline bool Has(char c, uint8_t bit) { return (kChars.bits[static_cast<uint8_t>(c)] & bit) != 0; }

// One token at p with n bytes available; see XmlTokenizer.
inline XmlToken NextToken(const char* p, size_t n, size_t* consumed, size_t* start, size_t* length) {
  size_t i = 0;
  while (i < n && Has(p[i], kBlank)) ++i;
  if (i == n) {
    *consumed = n;
    return XmlToken::kEnd;
  }
  switch (p[i]) {
    case '\0':
      *consumed = i + 1;
      return XmlToken::kEnd;
    case '<':
      if (i + 1 < n && p[i + 1] == '/') {
        *consumed = i + 2;
        return XmlToken::kCloseTagStart;
      }
      *consumed = i + 1;
      return XmlToken::kTagStart;
    case '/':
      if (i + 1 < n && p[i + 1] == '>') {
        *consumed = i + 2;
        return XmlToken::kEmptyTagEnd;
      }
      *consumed = i;
      return XmlToken::kError;
    case '=':
      *consumed = i + 1;
      return XmlToken::kEquals;
    case '>':
      *consumed = i + 1;
      return XmlToken::kTagEnd;
    case '"': {
      const char* close = static_cast<const char*>(std::memchr(p + i + 1, '"', n - i - 1));
      if (close == nullptr) {
        *consumed = i;
        return XmlToken::kError;
      }
      *start = i + 1;
      *length = static_cast<size_t>(close - (p + i + 1));
      *consumed = static_cast<size_t>(close - p) + 1;
      return XmlToken::kQuoted;
    }
    default:
      break;
  }
  if (!Has(p[i], kNameStart)) {
    *consumed = i;
    return XmlToken::kError;
  }
  size_t j = i + 1;
  while (j < n && Has(p[j], kNameChar)) ++j;
  if (j == n) {  // the name may go on beyond the bytes we have
    *consumed = i;
    return XmlToken::kError;
  }
  *start = i;
  *length = j - i;
  *consumed = j;
  return XmlToken::kName;
}

// The first '"' in [p, end), or end; *amp is set when a '&' comes before it.
inline const char* ScanQuoted(const char* p, const char* end, bool* amp) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i ampersand = _mm_set1_epi8('&');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned q = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    const unsigned a = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, ampersand)));
    if (q != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(q));
      if ((a & ((1u << at) - 1)) != 0) *amp = true;
      return p + at;
    }
    if (a != 0) *amp = true;
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    if (*p == '"') return p;
    if (*p == '&') *amp = true;
  }
  return end;
}

// Replaces the five entities in s[0, len) in place; answers the new length.
size_t UnescapeInPlace(char* s, size_t len) {
  char* amp = static_cast<char*>(std::memchr(s, '&', len));
  if (amp == nullptr) return len;
  char* w = amp;
  const char* r = amp;
  const char* end = s + len;
  while (r < end) {  // *r == '&'
    const size_t left = static_cast<size_t>(end - r);
    if (left >= 4 && r[1] == 'l' && r[2] == 't' && r[3] == ';') {
      *w++ = '<';
      r += 4;
    } else if (left >= 4 && r[1] == 'g' && r[2] == 't' && r[3] == ';') {
      *w++ = '>';
      r += 4;
    } else if (left >= 5 && std::memcmp(r, "&amp;", 5) == 0) {
      *w++ = '&';
      r += 5;
    } else if (left >= 6 && std::memcmp(r, "&apos;", 6) == 0) {
      *w++ = '\'';
      r += 6;
    } else if (left >= 6 && std::memcmp(r, "&quot;", 6) == 0) {
      *w++ = '"';
      r += 6;
    } else {
      *w++ = '&';
      r += 1;
    }
    const char* next = static_cast<const char*>(std::memchr(r, '&', static_cast<size_t>(end - r)));
    if (next == nullptr) next = end;
    std::memmove(w, r, static_cast<size_t>(next - r));
    w += next - r;
    r = next;
  }
  return static_cast<size_t>(w - s);
}

// One parse call over a private copy of the text. Names point into the copy; values and
// texts are unescaped in place (never longer than their escaped form).
//
// The parse is iterative: stack_[d] is the element whose content is read at depth d
// (stack_[0] is the element parsed into). A failure removes the outermost element opened by
// this parse (and with it everything inside), so only what was completed stays.
class Parser {
 public:
  Parser(char* buf, size_t size, size_t first_zero, XmlArena* arena)
      : buf_(buf), size_(size), next_zero_(first_zero), arena_(arena) {}

  bool Run(XmlElement* base);
  size_t pos() const { return pos_; }

 private:
  XmlToken Next(size_t* consumed, size_t* start, size_t* length) {
    return NextToken(buf_ + pos_, size_ - pos_, consumed, start, length);
  }

  size_t SkipBlanks(size_t i) const {
    while (i < size_ && Has(buf_[i], kBlank)) ++i;
    return i;
  }

  // `end` moved back to the first zero byte in [begin, end): a text ends there.
  size_t ZeroCut(size_t begin, size_t end) {
    if (next_zero_ < begin) {
      const void* z = std::memchr(buf_ + begin, 0, size_ - begin);
      next_zero_ = z != nullptr ? static_cast<size_t>(static_cast<const char*>(z) - buf_) : size_;
    }
    return end < next_zero_ ? end : next_zero_;
  }

  // The bytes before the next "<" (when there is one and it is not right here) become a text
  // node of `e` (only when e has a name) and are consumed.
  void CollectText(XmlElement* e) {
    if (pos_ == size_ || buf_[pos_] == '<') return;
    const char* lt = static_cast<const char*>(std::memchr(buf_ + pos_ + 1, '<', size_ - pos_ - 1));
    if (lt == nullptr) return;
    const size_t end = static_cast<size_t>(lt - buf_);
    if (!XmlTreeBuilder::Name(e).empty()) {
      const size_t n = UnescapeInPlace(buf_ + pos_, ZeroCut(pos_, end) - pos_);
      if (n > 0) XmlTreeBuilder::NewText(arena_, e, buf_ + pos_, n);
    }
    pos_ = end;
  }

  // Sets an attribute of a start tag that has had more than kLinearAttributes; `first`
  // builds the index of the names so far.
  void SetIndexedAttribute(XmlElement* e, XmlAttribute** last, bool first, const char* name, size_t name_size,
                           const char* value, size_t value_size) {
    if (first) {
      index_.clear();
      for (XmlAttribute* a = XmlTreeBuilder::FirstAttribute(e); a != nullptr; a = XmlTreeBuilder::NextAttribute(a)) {
        index_.emplace(a->NameView(), a);
      }
    }
    auto [it, added] = index_.try_emplace(std::string_view(name, name_size), nullptr);
    if (added) {
      it->second =
          XmlTreeBuilder::SetParsedAttribute(arena_, e, last, name, name_size, value, value_size, /*may_exist=*/false);
    } else {
      XmlTreeBuilder::SetParsedValue(it->second, value, value_size);
    }
  }

  // An attribute after its name: `="value"`, or just the name (value "true"). The "=" is
  // consumed when present, the quoted string only when complete. `*last`, `*seen` (names so
  // far, hashed by first byte and length) and `*count` carry over from one attribute of the
  // tag to the next.
  void ReadAttribute(XmlElement* e, XmlAttribute** last, uint64_t* seen, size_t* count, const char* name,
                     size_t name_size) {
    const char* value = "true";
    size_t value_size = 4;
    size_t q = SkipBlanks(pos_);
    if (q < size_ && buf_[q] == '=') {
      pos_ = q + 1;
      q = SkipBlanks(pos_);
      if (q < size_ && buf_[q] == '"') {
        bool amp = false;
        const char* close = ScanQuoted(buf_ + q + 1, buf_ + size_, &amp);
        if (close != buf_ + size_) {
          const size_t begin = q + 1;
          const size_t end = ZeroCut(begin, static_cast<size_t>(close - buf_));
          value = buf_ + begin;
          value_size = amp ? UnescapeInPlace(buf_ + begin, end - begin) : end - begin;
          pos_ = static_cast<size_t>(close - buf_) + 1;
        }
      }
    }
    if (++*count <= kLinearAttributes) {
      const uint64_t bit = uint64_t{1} << ((static_cast<uint8_t>(name[0]) + name_size * 7) & 63);
      (void)XmlTreeBuilder::SetParsedAttribute(arena_, e, last, name, name_size, value, value_size, (*seen & bit) != 0);
      *seen |= bit;
    } else {
      SetIndexedAttribute(e, last, *count == kLinearAttributes + 1, name, name_size, value, value_size);
    }
  }

  bool Fail(size_t depth, XmlElement* pending) {
    if (depth >= 1) {
      (void)stack_[1]->Remove();
    } else if (pending != nullptr) {
      (void)pending->Remove();
    }
    return false;
  }

  char* buf_;
  size_t size_;
  size_t pos_ = 0;
  size_t next_zero_;
  XmlArena* arena_;
  XmlElement* stack_[kMaxElementDepth + 1];
  // Names of the attributes of the current start tag once it has more than
  // kLinearAttributes (names are views of the copy of the text).
  std::map<std::string_view, XmlAttribute*> index_;
};

bool Parser::Run(XmlElement* base) {
  size_t depth = 0;
  stack_[0] = base;
  size_t c = 0, st = 0, len = 0;
  for (;;) {
    // Content of stack_[depth].
    if (pos_ == size_) return true;
    XmlToken t = Next(&c, &st, &len);
    if (t == XmlToken::kTagStart) {
      pos_ += c;
      if (Next(&c, &st, &len) != XmlToken::kName || depth == kMaxElementDepth) return Fail(depth, nullptr);
      XmlElement* child = XmlTreeBuilder::NewElement(arena_, stack_[depth], buf_ + pos_ + st, len);
      pos_ += c;
      XmlAttribute* last_attr = nullptr;
      uint64_t seen = 0;  // attribute names so far, hashed by first byte and length
      size_t attributes = 0;
      // Inside the start tag; running out of bytes finishes it.
      while (pos_ < size_) {
        t = Next(&c, &st, &len);
        if (t == XmlToken::kName) {
          const char* name = buf_ + pos_ + st;
          const size_t name_size = len;
          pos_ += c;
          ReadAttribute(child, &last_attr, &seen, &attributes, name, name_size);
        } else if (t == XmlToken::kEmptyTagEnd) {
          pos_ += c;
          CollectText(stack_[depth]);
          break;
        } else if (t == XmlToken::kTagEnd) {
          pos_ += c;
          CollectText(child);
          stack_[++depth] = child;
          break;
        } else {
          return Fail(depth, child);
        }
      }
    } else if (t == XmlToken::kCloseTagStart) {
      pos_ += c;
      if (Next(&c, &st, &len) != XmlToken::kName) return Fail(depth, nullptr);
      const std::string_view name(buf_ + pos_ + st, len);
      pos_ += c;
      if (Next(&c, &st, &len) != XmlToken::kTagEnd) return Fail(depth, nullptr);
      pos_ += c;
      if (name != XmlTreeBuilder::Name(stack_[depth])) return Fail(depth, nullptr);
      if (depth == 0) return true;
      --depth;
      CollectText(stack_[depth]);
    } else if (t == XmlToken::kEnd) {
      pos_ += c;
      if (pos_ == size_) return true;
      return Fail(depth, nullptr);  // bytes after a zero byte
    } else {
      return Fail(depth, nullptr);
    }
  }
}

// Copies n bytes and answers the index of the first zero byte among them (n when none), in
// one pass.
size_t CopyFindingZero(char* dst, const char* src, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
    const unsigned z = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
    if (z != 0) {
      std::memcpy(dst + i + 16, src + i + 16, n - i - 16);
      return i + static_cast<size_t>(__builtin_ctz(z));
    }
  }
#endif
  for (; i < n; ++i) {
    dst[i] = src[i];
    if (src[i] == '\0') {
      std::memcpy(dst + i + 1, src + i + 1, n - i - 1);
      return i;
    }
  }
  return n;
}

// Room for the nodes of a parse beside the copy of its text: attribute-heavy records take
// about twice their text size in nodes. The first reserve is capped (untouched room costs
// address space only, but need not be huge); further blocks follow when it runs out.
size_t FirstBlockBytes(size_t length) {
  constexpr size_t kMaxFirstReserve = size_t{16} << 20;  // bytes
  const size_t reserve = length < kMaxFirstReserve / 3 ? length * 3 : kMaxFirstReserve;
  return length + reserve + 512;
}

void AppendEscaped(std::string* out, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  for (; p < end; ++p) {
    if (!Has(*p, kEscaped)) continue;
    out->append(run, static_cast<size_t>(p - run));
    switch (*p) {
      case '<':
        out->append("&lt;", 4);
        break;
      case '>':
        out->append("&gt;", 4);
        break;
      case '&':
        out->append("&amp;", 5);
        break;
      case '\'':
        out->append("&apos;", 6);
        break;
      case '"':
        out->append("&quot;", 6);
        break;
      default:  // a zero byte ends the text
        return;
    }
    run = p + 1;
  }
  out->append(run, static_cast<size_t>(p - run));
}

void AppendStartTag(std::string* out, const XmlElement* e, std::string_view name) {
  out->push_back('<');
  out->append(name);
  for (const XmlAttribute* a = XmlTreeBuilder::FirstAttribute(e); a != nullptr; a = XmlTreeBuilder::NextAttribute(a)) {
    out->push_back(' ');
    out->append(a->NameView());
    out->append("=\"", 2);
    AppendEscaped(out, a->ValueView());
    out->push_back('"');
  }
}

// Text form of a real element, written without recursion.
void SerializeTree(const XmlElement* top, std::string* out) {
  const XmlNode* node = top;
  for (;;) {
    if (node->is_text()) {
      if (!XmlTreeBuilder::Name(node->parent()).empty()) AppendEscaped(out, XmlTreeBuilder::TextOf(node));
    } else {
      const auto* e = static_cast<const XmlElement*>(node);
      const std::string_view name = XmlTreeBuilder::Name(e);
      const XmlNode* first = XmlTreeBuilder::FirstChild(e);
      if (!name.empty()) {
        AppendStartTag(out, e, name);
        if (first == nullptr) {
          out->append("/>", 2);
        } else {
          out->push_back('>');
        }
      }
      if (first != nullptr) {
        node = first;
        continue;
      }
    }
    // Done with node: go on with its next sibling, closing the elements left on the way up.
    for (;;) {
      if (node == top) return;
      if (node->next_sibling() != nullptr) {
        node = node->next_sibling();
        break;
      }
      node = node->parent();
      const std::string_view name = XmlTreeBuilder::Name(static_cast<const XmlElement*>(node));
      if (!name.empty()) {
        out->append("</", 2);
        out->append(name);
        out->push_back('>');
      }
    }
  }
}

}  // namespace

XmlToken XmlTokenizer(const char* pos, size_t* count, size_t* start, size_t* length) {
  size_t consumed = 0;
  XmlToken t = NextToken(pos, *count, &consumed, start, length);
  *count = consumed;
  return t;
}

XmlParseBuffer::XmlParseBuffer(const char* text, size_t length, bool stop_at_zero) {
  if (length == 0) return;
  arena_ = XmlArena::Create(FirstBlockBytes(length));
  copy_ = static_cast<char*>(arena_->Allocate(length));
  first_zero_ = CopyFindingZero(copy_, text, length);
  length_ = stop_at_zero ? first_zero_ : length;
}

XmlParseBuffer::~XmlParseBuffer() {
  if (arena_ != nullptr) arena_->Release();  // the nodes made keep it alive
}

bool XmlParseBuffer::ParseInto(XmlElement* element, size_t* consumed) {
  if (consumed != nullptr) *consumed = 0;
  XmlElement* base = element != nullptr ? element->Resolve() : nullptr;
  if (base == nullptr) return false;
  if (arena_ == nullptr) return true;  // nothing to parse
  XmlArena* arena = arena_;
  arena_ = nullptr;  // one parse per buffer: its text is unescaped in place
  if (XmlArena* outer = XmlTreeBuilder::ArenaOf(base)) outer->MarkForeign();
  arena->set_base(base);
  Parser parser(copy_, length_, first_zero_, arena);
  const bool ok = parser.Run(base);
  if (consumed != nullptr) *consumed = parser.pos();
  arena->Release();
  return ok;
}

bool XmlParseSpan(XmlElement* element, const char* text, size_t length, bool stop_at_zero, size_t* consumed) {
  if (consumed != nullptr) *consumed = 0;
  if (element == nullptr || element->Resolve() == nullptr) return false;
  XmlParseBuffer buffer(text, length, stop_at_zero);
  return buffer.ParseInto(element, consumed);
}

bool XmlParseElement(XmlElement* element, const char* text, size_t length, size_t* consumed) {
  return XmlParseSpan(element, text, length, /*stop_at_zero=*/false, consumed);
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(&out, text);
  return out;
}

std::string XmlUnescape(std::string_view text) {
  if (text.empty()) return std::string();
  const void* zero = std::memchr(text.data(), 0, text.size());
  if (zero != nullptr) text = text.substr(0, static_cast<size_t>(static_cast<const char*>(zero) - text.data()));
  std::string out(text);
  out.resize(UnescapeInPlace(out.data(), out.size()));
  return out;
}

void XmlText::Serialize(std::string* out) const { AppendEscaped(out, text_.view()); }

void XmlElement::Serialize(std::string* out) const {
  const XmlElement* self = Resolve();
  if (self != nullptr) SerializeTree(self, out);
}

}  // namespace miravo
