// Parser and text form of the XML model (xml_element.h).
//
// The language is a small subset of XML: elements, attributes with double-quoted values,
// text between tags and the five predefined entities. There is no declaration, comment,
// processing instruction, CDATA section, document type or character reference: a text that
// has one does not parse. Every file and message text of the client is written by the
// serialiser here and read back by this parser; the directory server's records and the
// texts of peers use the same subset, so the parser treats its input as hostile: it works
// on a byte span with an explicit length, reads nothing past it, bounds nesting depth and
// never asserts on input.
//
// Text form (written by XmlNode::Serialize): "<", the name, for each attribute " ", name,
// "=\"", escaped value, "\"", then ">", the children and "</name>", or "/>" without children.
// An element with an empty name writes only its child elements; text nodes write their
// escaped text. No declaration, line break or indentation is ever added.
//
// Parse results: text between tags stays byte for byte as one text node per run (blank
// runs too), except that text is never added to an element with an empty name. Blanks
// around the top-level elements are ignored. Elements still open when the text ends count
// as closed. On a syntax error the open elements are removed and what was completed before
// the error stays in the tree.
//
// Threading: pure functions; any thread, on a tree that thread owns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/xml/xml_element.h"

namespace miravo {

// Deeper nesting is an attack, not a document: the client's files and the server's records
// nest a handful of levels, and code that walks trees recursively must not run out of stack.
inline constexpr size_t kMaxElementDepth = 256;

enum class XmlToken : int {
  kError = -1,
  kEnd = 0,            // a zero byte, only blanks up to the end, or no bytes
  kTagStart = 1,       // "<" not followed by "/"
  kCloseTagStart = 2,  // "</"
  kTagEnd = 3,         // ">"
  kEmptyTagEnd = 4,    // "/>"
  kQuoted = 5,         // "..." (content: the bytes between the quotes)
  kName = 6,           // a letter, then letters, digits, "_" and "."
  kEquals = 7,         // "="
};

// Reads one token at `pos`. In: *count = bytes available from pos. Out: *count = bytes
// consumed through the end of the token, leading blanks included (for blanks only up to
// the end it stays unchanged: the rest counts as consumed); *start and *length locate the
// content of a name or quoted string relative to pos. Never reads past *count bytes. A name
// must be followed, within the bytes, by a byte that is not a name character.
XmlToken XmlTokenizer(const char* pos, size_t* count, size_t* start, size_t* length);

// Parses `length` bytes at `text` as the content of `element` (through a handle, of its
// target): child elements and text nodes are appended after its existing children; a
// closing tag at the top must name the element itself and ends the parse. *consumed (may be
// null) gets the bytes consumed. A zero byte ends the text; bytes after it make it fail.
[[nodiscard]] bool XmlParseElement(XmlElement* element, const char* text, size_t length, size_t* consumed);

// "<" ">" "&" "'" and "\"" replaced by their entities; the result ends at the first zero byte.
std::string XmlEscape(std::string_view text);
// The five entities replaced by their bytes (one level); any other "&" stays. The result
// ends at the first zero byte.
std::string XmlUnescape(std::string_view text);

}  // namespace miravo
