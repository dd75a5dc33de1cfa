// Test helper: a compact dump of a tree that shows what the text form hides (text nodes of
// containers, where one text run ends and the next begins).
//
//   a[x=1,y=2](t"\r\n",b,t"x")   element a, two attributes, three children
//
// Threading: test code, one thread.
#pragma once

#include <string>

#include "core/xml/xml_element.h"

namespace miravo {

inline void DumpNode(const XmlNode* node, std::string* out) {
  if (node->is_text()) {
    *out += "t\"";
    *out += static_cast<const XmlText*>(node)->TextView();
    *out += '"';
    return;
  }
  const auto* e = static_cast<const XmlElement*>(node);
  *out += e->NameView();
  if (e->AttributeCount() > 0) {
    *out += '[';
    for (size_t i = 0; i < e->AttributeCount(); ++i) {
      if (i > 0) *out += ',';
      *out += e->AttributeAt(i).NameView();
      *out += '=';
      *out += e->AttributeAt(i).ValueView();
    }
    *out += ']';
  }
  if (e->first_child() != nullptr) {
    *out += '(';
    for (const XmlNode* c = e->first_child(); c != nullptr; c = c->next_sibling()) {
      if (c != e->first_child()) *out += ',';
      DumpNode(c, out);
    }
    *out += ')';
  }
}

// The children of `root`, comma-separated ("" when it has none).
inline std::string DumpChildren(const XmlElement& root) {
  std::string out;
  const XmlElement* e = root.Resolve();
  if (e == nullptr) return out;
  for (const XmlNode* c = e->first_child(); c != nullptr; c = c->next_sibling()) {
    if (c != e->first_child()) out += ',';
    DumpNode(c, &out);
  }
  return out;
}

}  // namespace miravo
