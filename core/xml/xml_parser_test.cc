#include "core/xml/xml_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/xml/xml_element.h"
#include "testing/xml_dump/xml_dump.h"

namespace miravo {
namespace {

using namespace std::string_literals;

// Parses `text` from a heap buffer of exactly its size, so that AddressSanitizer reports
// any read past the end.
bool ParseExact(XmlElement* root, const std::string& text, size_t* consumed = nullptr) {
  std::unique_ptr<char[]> buf(new char[text.size() == 0 ? 1 : text.size()]);
  if (!text.empty()) std::memcpy(buf.get(), text.data(), text.size());
  return XmlParseElement(root, buf.get(), text.size(), consumed);
}

struct ParseCase {
  std::string text;
  bool ok;
  std::string tree;  // DumpChildren of the root after the parse
};

const ParseCase kParseCases[] = {
    // Elements, attributes, text runs.
    {"<cfg><login uid=\"5\"/></cfg>", true, "cfg(login[uid=5])"},
    {"<a/><b/>", true, "a,b"},
    {"<a>1<b/>2<c/>3</a>", true, "a(t\"1\",b,t\"2\",c,t\"3\")"},
    {"<a>\r\n<b/>\r\n</a>", true, "a(t\"\r\n\",b,t\"\r\n\")"},
    {"<a>  </a>", true, "a(t\"  \")"},
    {"<a></a>", true, "a"},
    {"< a  x = \"1\" >x</ a >", true, "a[x=1](t\"x\")"},
    {"<a.b_c9/>", true, "a.b_c9"},
    {"<a>\xC3\xA9</a>", true, "a(t\"\xC3\xA9\")"},
    {"<a v=\"\xE7\x8E\x8B\"/>", true, "a[v=\xE7\x8E\x8B]"},
    // One level of unescaping; other references stay as they are.
    {"<a>x &amp;lt; y</a>", true, "a(t\"x &lt; y\")"},
    {"<a>&lt;&gt;&amp;&apos;&quot;&foo;&amp</a>", true, "a(t\"<>&'\"&foo;&amp\")"},
    {"<a v=\"&#65;\" w=\"a&quot;b\"/>", true, "a[v=&#65;,w=a\"b]"},
    {"<a b=\"x>y\"/>", true, "a[b=x>y]"},
    // Attributes without a value read "true"; a repeated name overwrites in place.
    {"<a x y=\"2\"/>", true, "a[x=true,y=2]"},
    {"<a x=y>", true, "a[x=true,y=true]"},
    {"<a x=\"1\" y=\"3\" x=\"2\"/>", true, "a[x=2,y=3]"},
    {"<a x=", true, "a[x=true]"},
    // Blanks around top-level elements are ignored, text between them is dropped.
    {"", true, ""},
    {" \t\r\n", true, ""},
    {"  <a/>\r\n", true, "a"},
    {"<a/>text<b/>", true, "a,b"},
    // Open elements at the end count as closed.
    {"<a><b>", true, "a(b)"},
    {"<a><b>\r\n", true, "a(b)"},
    // Syntax errors: open elements are removed, completed ones stay.
    {"x<a/>", false, ""},
    {"<a/>x", false, "a"},
    {"<a>x</a>y", false, "a(t\"x\")"},
    {"<a x='1'/>", false, ""},
    {"<?xml version=\"1.0\"?><a/>", false, ""},
    {"<!-- note --><a/>", false, ""},
    {"<!DOCTYPE a><a/>", false, ""},
    {"<a><![CDATA[x]]></a>", false, ""},
    {"<a-b/>", false, ""},
    {"<a:b/>", false, ""},
    {"<1a/>", false, ""},
    {"<_a/>", false, ""},
    {"<a \xC3/>", false, ""},
    {"<a></b>", false, ""},
    {"<r><a/><b></c></r>", false, ""},
    {"<a/><b></c>", false, "a"},
    {"<a>x</a></b>", false, "a(t\"x\")"},
    {"</a>", false, ""},
    {"<a>x", false, ""},
    {"<a>x ", false, ""},
    {"<a x=\"1\"/", false, ""},
    {"<a x=\"1", false, ""},
    {"<a", false, ""},
    {"<a ", false, ""},
    {"<", false, ""},
    {"<a/>>", false, "a"},
    {"<a b=\"1\"></a", false, ""},
    {"<a/>\0<b/>"s, true, "a,b"},  // the zero byte is text between top-level elements
    {"<a/> \0 "s, false, "a"},       // bytes after a zero byte
    {"<a><b>tail<", false, ""},
};

TEST(XmlParserTest, ParsesTheAcceptedSubsetAndRejectsTheRest) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    XmlElement root("");
    EXPECT_EQ(ParseExact(&root, c.text), c.ok);
    EXPECT_EQ(DumpChildren(root), c.tree);
    // Whatever was built reads back as the same tree from its own text form.
    XmlElement again("");
    EXPECT_TRUE(again.Parse(root.ToString()));
    EXPECT_EQ(DumpChildren(again), c.tree);
  }
}

// Past the first few attributes of a tag, earlier names are found through an index; a
// repeated name must still overwrite the earlier value in its place, whenever it comes.
TEST(XmlParserTest, RepeatedNamesOverwriteInPlaceInTagsWithManyAttributes) {
  std::string text = "<e";
  std::string expected = "e[";
  for (int i = 0; i < 40; ++i) {
    text += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  }
  text += " a3=\"x\" a39=\"y\" a3 a40=\"z\"/>";
  for (int i = 0; i < 40; ++i) {
    const std::string value = i == 3 ? "true" : i == 39 ? "y" : std::to_string(i);
    expected += (i > 0 ? "," : "") + ("a" + std::to_string(i)) + "=" + value;
  }
  expected += ",a40=z]";
  XmlElement root("");
  ASSERT_TRUE(ParseExact(&root, text));
  EXPECT_EQ(DumpChildren(root), expected);
  // Two tags in one parse: the second starts with an empty index.
  XmlElement two("");
  ASSERT_TRUE(ParseExact(&two, text + text));
  EXPECT_EQ(DumpChildren(two), expected + "," + expected);
}

TEST(XmlParserTest, ATextEndsAtItsFirstZeroByteWhenParsedAsAString) {
  XmlElement root("");
  EXPECT_TRUE(root.Parse("<a/>\0<b/>"s));
  EXPECT_EQ(DumpChildren(root), "a");

  // Through the raw span a value or text also ends at a zero byte.
  XmlElement raw("");
  EXPECT_TRUE(ParseExact(&raw, "<a v=\"1\0\">x\0y</a>"s));
  EXPECT_EQ(DumpChildren(raw), "a[v=1](t\"x\")");
}

TEST(XmlParserTest, ParseAppendsAfterExistingContent) {
  XmlElement root("");
  ASSERT_TRUE(root.Parse("<a/>"));
  ASSERT_TRUE(root.Parse("<b/>"));
  EXPECT_EQ(DumpChildren(root), "a,b");
  root.ParseInto("<c/>");
  EXPECT_EQ(DumpChildren(root), "c");
}

TEST(XmlParserTest, ContentOfANamedElementEndsAtItsOwnClosingTag) {
  XmlElement x("x");
  size_t consumed = 0;
  EXPECT_TRUE(ParseExact(&x, "<a/></x>junk", &consumed));
  EXPECT_EQ(consumed, 8u);
  EXPECT_EQ(DumpChildren(x), "a");

  XmlElement y("y");
  EXPECT_TRUE(ParseExact(&y, "<a>1</a>2<b/>"));
  EXPECT_EQ(DumpChildren(y), "a(t\"1\"),t\"2\",b");
}

TEST(XmlParserTest, SerializesTheCompactTextForm) {
  XmlElement root("");
  XmlElement* cfg = root.AddChild("cfg");
  XmlElement* login = cfg->AddChild("login");
  ASSERT_TRUE(login->SetAttribute("uid", "5"));
  ASSERT_TRUE(login->SetAttribute("name", "<\"a&b'>"));
  XmlElement* note = cfg->AddChild("note");
  ASSERT_TRUE(note->AppendText("x < y & \"z\""));
  XmlElement* inner = cfg->AddChild("");  // a container writes only its child elements
  inner->AddChild("i");
  EXPECT_EQ(root.ToString(),
            "<cfg><login uid=\"5\" name=\"&lt;&quot;a&amp;b&apos;&gt;\"/>"
            "<note>x &lt; y &amp; &quot;z&quot;</note><i/></cfg>");
  EXPECT_EQ(note->ToString(), "<note>x &lt; y &amp; &quot;z&quot;</note>");
  XmlElement handle(note);
  EXPECT_EQ(handle.ToString(), note->ToString());
  EXPECT_EQ(XmlElement().ToString(), "");
  // Byte for byte back through the parser.
  XmlElement again("");
  ASSERT_TRUE(again.Parse(root.ToString()));
  EXPECT_EQ(again.ToString(), root.ToString());
}

std::string ReadSample(const char* name) {
  std::ifstream in(std::string(MIRAVO_XML_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(XmlParserTest, SampleFilesRoundTripByteForByte) {
  for (const char* name : {"local.cfg", "uid.cfg"}) {
    SCOPED_TRACE(name);
    const std::string text = ReadSample(name);
    ASSERT_FALSE(text.empty());
    XmlElement root("");
    ASSERT_TRUE(ParseExact(&root, text));
    EXPECT_EQ(root.ToString(), text);
  }
}

struct TokenCase {
  std::string text;
  XmlToken token;
  size_t consumed;
  size_t start;   // names and quoted strings only
  size_t length;  // names and quoted strings only
};

const TokenCase kTokenCases[] = {
    {"", XmlToken::kEnd, 0, 0, 0},
    {" \t\r\n", XmlToken::kEnd, 4, 0, 0},
    {" \0x"s, XmlToken::kEnd, 2, 0, 0},
    {"<", XmlToken::kTagStart, 1, 0, 0},
    {" <a", XmlToken::kTagStart, 2, 0, 0},
    {"</", XmlToken::kCloseTagStart, 2, 0, 0},
    {"/", XmlToken::kError, 0, 0, 0},
    {"/x", XmlToken::kError, 0, 0, 0},
    {"/>", XmlToken::kEmptyTagEnd, 2, 0, 0},
    {">", XmlToken::kTagEnd, 1, 0, 0},
    {"=", XmlToken::kEquals, 1, 0, 0},
    {" \"q\"r", XmlToken::kQuoted, 4, 2, 1},
    {"\"\"", XmlToken::kQuoted, 2, 1, 0},
    {"\"q", XmlToken::kError, 0, 0, 0},
    {"abc", XmlToken::kError, 0, 0, 0},
    {" ab.c_9 ", XmlToken::kName, 7, 1, 6},
    {"a>", XmlToken::kName, 1, 0, 1},
    {"_a ", XmlToken::kError, 0, 0, 0},
    {"-", XmlToken::kError, 0, 0, 0},
    {"\xC3\xA9 ", XmlToken::kError, 0, 0, 0},
    {"'", XmlToken::kError, 0, 0, 0},
};

TEST(XmlParserTest, TokenizerNeverReadsPastTheAvailableBytes) {
  for (const TokenCase& c : kTokenCases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::unique_ptr<char[]> buf(new char[c.text.size() + 1]);
    std::memcpy(buf.get(), c.text.data(), c.text.size());
    size_t count = c.text.size();
    size_t start = 0, length = 0;
    const XmlToken t = XmlTokenizer(buf.get(), &count, &start, &length);
    EXPECT_EQ(t, c.token);
    if (t != XmlToken::kError) {
      EXPECT_EQ(count, c.consumed);
    }
    if (t == XmlToken::kName || t == XmlToken::kQuoted) {
      EXPECT_EQ(start, c.start);
      EXPECT_EQ(length, c.length);
    }
  }
}

TEST(XmlParserTest, EscapeAndUnescape) {
  struct Case {
    std::string plain, escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"<>&'\"", "&lt;&gt;&amp;&apos;&quot;"},
      {"a&b", "a&amp;b"},
      {"\xE7\x8E\x8B & x", "\xE7\x8E\x8B &amp; x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XmlEscape(c.plain), c.escaped);
    EXPECT_EQ(XmlUnescape(c.escaped), c.plain);
  }
  EXPECT_EQ(XmlEscape("a<\0b"s), "a&lt;");
  EXPECT_EQ(XmlUnescape("&amp;lt;"), "&lt;");
  EXPECT_EQ(XmlUnescape("&lt&gt;&#65;&"), "&lt>&#65;&");
  EXPECT_EQ(XmlUnescape("x&amp;\0&lt;"s), "x&");
}

std::string Nested(size_t depth, bool closed) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += "<a>";
  if (closed) {
    for (size_t i = 0; i < depth; ++i) text += "</a>";
  }
  return text;
}

TEST(XmlParserTest, NestingDepthIsBounded) {
  for (bool closed : {true, false}) {
    XmlElement ok("");
    EXPECT_TRUE(ParseExact(&ok, Nested(kMaxElementDepth, closed)));
    EXPECT_EQ(ok.ChildElementCount(), 1u);
    XmlElement too_deep("");
    EXPECT_FALSE(ParseExact(&too_deep, Nested(kMaxElementDepth + 1, closed)));
    EXPECT_EQ(too_deep.ChildNodeCount(), 0u);
  }
  // Completed siblings before the attack stay.
  XmlElement root("");
  EXPECT_FALSE(root.Parse("<ok/>" + Nested(kMaxElementDepth + 1, false)));
  EXPECT_EQ(DumpChildren(root), "ok");
}

TEST(XmlParserTest, MillionOpenTagsFailWithoutExhaustingTheStack) {
  XmlElement root("");
  EXPECT_FALSE(ParseExact(&root, Nested(1000000, false)));
  EXPECT_EQ(root.ChildNodeCount(), 0u);
}

// Parses every prefix of `text` from an exact-size buffer: none may crash or read past its
// end, and what a prefix left behind reads back unchanged from its own text form.
void CheckEveryPrefix(const std::string& text) {
  for (size_t n = 0; n <= text.size(); ++n) {
    SCOPED_TRACE(n);
    XmlElement root("");
    const bool ok = ParseExact(&root, text.substr(0, n));
    const std::string form = root.ToString();
    XmlElement again("");
    EXPECT_TRUE(again.Parse(form));
    EXPECT_EQ(again.ToString(), form);
    if (n == text.size()) {
      EXPECT_TRUE(ok);
    }
  }
}

TEST(XmlParserTest, EveryPrefixOfAValidSampleParsesSafely) {
  const std::string text =
      "<cfg>\r\n\t<cs ip=\"10.0.0.1\" port=\"8000\"/>\r\n\t<login uid=\"7\" nettype=\"2\" savepwd/>"
      "<note a=\"x &amp; y\">a &lt; b</note><e></e>\r\n</cfg>";
  CheckEveryPrefix(text);
  XmlElement root("");
  ASSERT_TRUE(root.Parse(text));
  EXPECT_EQ(DumpChildren(root),
            "cfg(t\"\r\n\t\",cs[ip=10.0.0.1,port=8000],t\"\r\n\t\",login[uid=7,nettype=2,savepwd=true],"
            "note[a=x & y](t\"a < b\"),e,t\"\r\n\")");
  for (const char* name : {"local.cfg", "uid.cfg"}) {
    SCOPED_TRACE(name);
    CheckEveryPrefix(ReadSample(name));
  }
}

}  // namespace
}  // namespace miravo
