// Fuzz target of the XML parser: any bytes must parse or fail without a crash, and whatever
// tree a parse leaves behind must read back unchanged from its own text form.
//
// Threading: single-threaded.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/xml/xml_element.h"
#include "core/xml/xml_parser.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The text form of `tree` parses and serialises to the same text.
void CheckFixedPoint(const miravo::XmlElement& tree) {
  const std::string form = tree.ToString();
  miravo::XmlElement again("");
  Check(again.Parse(form));
  Check(again.ToString() == form);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // As a string (ends at the first zero byte) into a document root.
  miravo::XmlElement root("");
  (void)root.Parse(text);
  CheckFixedPoint(root);

  // As a raw span into a named element, whose own closing tag ends the parse.
  miravo::XmlElement named("a");
  size_t consumed = 0;
  (void)miravo::XmlParseElement(&named, text.data(), text.size(), &consumed);
  Check(consumed <= size);
  // Its content, closed by its own closing tag, reads back the same.
  const std::string content = named.InnerText(/*deep=*/true);
  const std::string closed = content + "</a>";
  miravo::XmlElement named_again("a");
  Check(miravo::XmlParseElement(&named_again, closed.data(), closed.size(), &consumed));
  Check(consumed == closed.size());
  Check(named_again.InnerText(/*deep=*/true) == content);

  // A deep copy writes the same text.
  miravo::XmlElement copy("");
  copy.Assign(&root);
  Check(copy.ToString() == root.ToString());

  // A change may take its text from the bytes it replaces: the first attribute value of the
  // copy's first element, parsed in place of the copy's content, gives what a parse of the
  // same text from outside gives (and SetContent of an element what ParseInto of it gives).
  const miravo::XmlAttribute& inner = copy.FirstChildElement()->AttributeAt(0);
  const std::string inner_text(inner.ValueView());
  miravo::XmlElement expected("");
  expected.ParseInto(inner_text);
  copy.ParseInto(inner.ValueView());
  Check(copy.ToString() == expected.ToString());
  miravo::XmlElement* holder = copy.AddChild("h");
  if (holder->SetText(inner_text)) {
    const auto* text_node = static_cast<const miravo::XmlText*>(holder->first_child());
    const bool as_xml = holder->SetContent(text_node->TextView(), true);
    miravo::XmlElement from_outside("h");
    Check(from_outside.SetContent(inner_text, true) == as_xml);
    Check(holder->ToString() == from_outside.ToString());
  }

  // Edits on parsed nodes (heap data hung on arena nodes, nodes removed from the middle)
  // leave a tree that still reads back unchanged.
  for (miravo::XmlElement* e = root.FirstChildElement(); e->IsValid(); e = e->NextSiblingElement()) {
    (void)e->FirstChildElement()->SetAttribute("fz", "<&>");
    (void)e->LastChildElement()->Remove();
    (void)e->AddChild("added")->AppendText("t");
  }
  CheckFixedPoint(root);

  // Escaping is undone by unescaping, up to the first zero byte.
  const std::string plain(text.substr(0, text.find('\0')));
  Check(miravo::XmlUnescape(miravo::XmlEscape(text)) == plain);
  return 0;
}
