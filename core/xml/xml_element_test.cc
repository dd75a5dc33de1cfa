/*
 * Checks the element model from outside: lookups, handles, the shared null objects, edits, copies
 * and the freeing of trees that mix parsed and edited nodes. The fixture tests share one small
 * tree built by editing calls, while the later tests make their own trees, several of them by
 * parsing. Results are mostly compared as serialized text, or as the shorter form from
 * DumpChildren where separate nodes must show. Many steps build on the state left by the step
 * before, so the order inside a test matters. The tests on freeing compare text too, but a leak or
 * double free shows up only in a sanitizer build.
 */
#include "core/xml/xml_element.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/xml_dump/xml_dump.h"

namespace miravo {
namespace {

// root: <r><a x="1">t1<g k="v"/></a>t2<b x="2"/><a y="3"/></r>
class XmlElementTest : public testing::Test {
 protected:
  // Built with editing calls alone, so the lookup tests do not depend on the parser. The order of
  // the calls is the document order, and t2 must stay between the first a and b to give sibling
  // steps a text node to skip.
  void SetUp() override {
    r_ = root_.AddChild("r");
    XmlElement* a = r_->AddChild("a");
    ASSERT_TRUE(a->SetAttribute("x", "1"));
    ASSERT_TRUE(a->AppendText("t1"));
    ASSERT_TRUE(a->AddChild("g")->SetAttribute("k", "v"));
    ASSERT_TRUE(r_->AppendText("t2"));
    ASSERT_TRUE(r_->AddChild("b")->SetAttribute("x", "2"));
    ASSERT_TRUE(r_->AddChild("a")->SetAttribute("y", "3"));
  }

  // Owns the whole tree; r_ is a borrowed pointer into it. The name is empty, so serializing or
  // reading the root shows its content without a tag of its own.
  XmlElement root_{""};
  XmlElement* r_ = nullptr;
};

TEST_F(XmlElementTest, LookupsWalkChildElementsAndSkipText) {
  // The four nodes are a, t2, b and a; leaving out the text gives the three elements.
  EXPECT_EQ(r_->ChildNodeCount(), 4u);
  EXPECT_EQ(r_->ChildElementCount(), 3u);
  EXPECT_EQ(r_->FirstChildElement()->Attribute("x").Value(), "1");
  EXPECT_EQ(r_->LastChildElement()->Attribute("y").Value(), "3");
  // The index counts elements, not nodes: t2 is node 1, yet element 1 is b. With three elements,
  // index 3 is the first one past the end.
  EXPECT_EQ(r_->ChildElementAt(1)->Name(), "b");
  EXPECT_FALSE(r_->ChildElementAt(3)->IsValid());
  EXPECT_EQ(r_->ChildByName("b")->Attribute("x").Value(), "2");
  XmlElement* first_a = r_->ChildByName("a");
  EXPECT_EQ(first_a->NextSiblingElement()->Name(), "b");
  EXPECT_EQ(first_a->NextSiblingByName("a")->Attribute("y").Value(), "3");
  // The first step reaches the last child and the second finds nothing. The call can still be
  // chained, because a failed lookup answers an object and not a null pointer.
  EXPECT_FALSE(first_a->NextSiblingByName("a")->NextSiblingByName("a")->IsValid());
  // Compares pointers: a lookup answers the element itself, not a new handle, so going back from b
  // over t2 must give the very same a.
  EXPECT_EQ(r_->ChildByName("b")->PreviousSiblingElement(), first_a);
  EXPECT_FALSE(first_a->PreviousSiblingElement()->IsValid());
  EXPECT_FALSE(r_->ChildByName("A")->IsValid());  // case matters
  EXPECT_EQ(first_a->Attribute("x").AsUnsigned(), 1u);
}

TEST_F(XmlElementTest, FindByAttributeLooksAtDirectChildrenOnly) {
  EXPECT_EQ(r_->FindByAttribute("x", "2")->Name(), "b");
  EXPECT_FALSE(r_->FindByAttribute("k", "v")->IsValid());  // a grandchild
  // An empty value matches the first child that lacks the attribute.
  EXPECT_EQ(r_->FindByAttribute("y", "")->Attribute("x").Value(), "1");
  EXPECT_EQ(r_->ChildByNumber("x", 2)->Name(), "b");
  // The first a has no y, and an absent attribute reads as 0, so it is found before the child that
  // really carries y. Searching for 0 therefore cannot tell "zero" from "missing".
  EXPECT_EQ(r_->ChildByNumber("y", 0)->Attribute("x").Value(), "1");
  EXPECT_EQ(r_->ChildByNumber("y", 3)->Name(), "a");
  EXPECT_FALSE(r_->ChildByNumber("y", 4)->IsValid());
  ASSERT_TRUE(r_->ChildByName("b")->SetAttribute("x", "two"));
  // Both b ("two") and the last a (no x) now read as 0; b wins because it comes first. The first a
  // is passed over, since its x is 1.
  EXPECT_EQ(r_->ChildByNumber("x", 0)->Name(), "b");  // a value that does not start with a digit
}

TEST_F(XmlElementTest, TextConcatenatesDescendantTextsInOrder) {
  EXPECT_EQ(r_->Text(), "t1t2");
  // t1 lies inside a, yet it appears here as well: the shallow form takes the Text of each child,
  // and for an element that covers its descendants.
  EXPECT_EQ(r_->InnerText(false), "t1t2");
  // The deep form writes the children with their markup but leaves out the tags of r itself.
  EXPECT_EQ(r_->InnerText(true), "<a x=\"1\">t1<g k=\"v\"/></a>t2<b x=\"2\"/><a y=\"3\"/>");
  EXPECT_EQ(root_.Text(), "t1t2");
}

TEST_F(XmlElementTest, HandlesForwardToTheirTarget) {
  XmlElement h(r_);
  EXPECT_TRUE(h.is_handle());
  EXPECT_EQ(h.Name(), "r");
  EXPECT_EQ(h.ChildElementCount(), 3u);
  XmlElement hh(&h);  // a handle to a handle refers to the real element
  EXPECT_EQ(hh.Resolve(), r_);
  // Walk the children with one handle.
  std::string names;
  // The next sibling is looked up through the current target before Assign moves the handle. After
  // the last a the lookup answers the null element, which leaves the handle without a target and
  // ends the loop.
  for (XmlElement it(h.FirstChildElement()); it.IsValid(); it.Assign(it.NextSiblingElement())) names += it.Name();
  EXPECT_EQ(names, "aba");
  ASSERT_TRUE(h.SetAttribute("n", "1"));
  EXPECT_EQ(r_->Attribute("n").Value(), "1");
  // The new child's parent is the real element, never the handle it was added through, so it stays
  // correct after h goes out of scope.
  EXPECT_EQ(h.AddChild("c")->parent(), r_);
}

TEST_F(XmlElementTest, AttributesKeepTheirPlaceAndNewOnesGoLast) {
  XmlElement* e = r_->AddChild("e");
  ASSERT_TRUE(e->SetAttribute("a", "1"));
  ASSERT_TRUE(e->SetAttribute("b", "2"));
  ASSERT_TRUE(e->SetAttribute("a", "3"));
  // The largest uint32_t must be written as unsigned; a signed conversion would give -1.
  ASSERT_TRUE(e->SetAttributeNumber("max", 4294967295u));
  EXPECT_EQ(e->ToString(), "<e a=\"3\" b=\"2\" max=\"4294967295\"/>");
  EXPECT_EQ(e->AttributeAt(1).Name(), "b");
  EXPECT_FALSE(e->AttributeAt(3).present());
  EXPECT_TRUE(e->RemoveAttribute("a"));
  EXPECT_FALSE(e->RemoveAttribute("a"));
  EXPECT_EQ(e->AttributeCount(), 2u);
  e->ClearAttributes();
  EXPECT_EQ(e->ToString(), "<e/>");
}

TEST(XmlAttributeTest, AsUnsignedReadsLeadingDecimalDigits) {
  struct Case {
    const char* value;
    uint32_t number;
  };
  // The rows cover the edges of the number rule: a sign is not a digit, so "-1" and "+5" give 0;
  // "0x10" stops at the x after reading 0; 4294967295 still fits, while one more is held at that
  // maximum instead of wrapping to 0.
  const Case cases[] = {
      {"12abc", 12}, {"abc", 0},        {"", 0},          {"  42", 42},          {"\t7", 7},
      {"-1", 0},     {"+5", 0},         {"0x10", 0},      {"4294967295", 4294967295u},
      {"4294967296", 4294967295u},      {"99999999999999999999", 4294967295u},
  };
  XmlElement e("e");
  for (const Case& c : cases) {
    // Each row overwrites the same attribute, so from the second row on this also reads back a
    // replaced value.
    ASSERT_TRUE(e.SetAttribute("n", c.value));
    EXPECT_EQ(e.Attribute("n").AsUnsigned(), c.number) << c.value;
  }
  // An absent attribute and an empty or non-numeric one both read as 0; present() is what tells
  // them apart.
  EXPECT_EQ(e.Attribute("absent").AsUnsigned(), 0u);
  EXPECT_FALSE(e.Attribute("absent").present());
  EXPECT_EQ(e.Attribute("absent").ValueOrEmpty(), "");
}

TEST(XmlNullElementTest, EveryOperationIsHarmless) {
  XmlElement* null = XmlNullElement();
  EXPECT_FALSE(null->IsValid());
  EXPECT_EQ(null->Kind(), XmlNodeKind::kElement);
  EXPECT_EQ(null->Name(), "");
  EXPECT_EQ(null->Text(), "");
  EXPECT_EQ(null->ToString(), "");
  EXPECT_EQ(null->InnerText(true), "");
  EXPECT_EQ(null->ChildElementCount(), 0u);
  EXPECT_EQ(null->ChildByName("a"), null);
  // The first lookup already fails, and the second is made on its answer. The chain ends at the
  // same shared object, so comparing pointers is enough.
  EXPECT_EQ(null->FirstChildElement()->NextSiblingElement(), null);
  EXPECT_EQ(null->AddChild("a"), null);
  EXPECT_FALSE(null->SetAttribute("a", "1"));
  EXPECT_FALSE(null->AppendText("x"));
  EXPECT_FALSE(null->SetContent("<a/>", true));
  EXPECT_EQ(null->InsertXml("<a/>"), null);
  EXPECT_FALSE(null->Parse("<a/>"));
  EXPECT_EQ(null->Remove(), null);
  EXPECT_EQ(&null->Attribute("a"), &XmlNullAttribute());
  // Assigning to the shared null element must not give it a target.
  XmlElement real("real");
  null->Assign(&real);
  EXPECT_FALSE(null->IsValid());
  EXPECT_EQ(null->ChildElementCount(), 0u);
  EXPECT_EQ(XmlNullAttribute().Name(), "");
}

TEST(XmlElementChangeTest, AppendTextNeedsANameAndAText) {
  XmlElement unnamed("");
  EXPECT_FALSE(unnamed.AppendText("x"));
  XmlElement e("e");
  EXPECT_FALSE(e.AppendText(""));
  EXPECT_EQ(e.ChildNodeCount(), 0u);
  EXPECT_TRUE(e.AppendText("x"));
  EXPECT_TRUE(e.SetText("y"));
  EXPECT_EQ(e.ToString(), "<e>y</e>");
  // False here does not mean unchanged: the old children are removed before the empty text is
  // refused, as the next line shows.
  EXPECT_FALSE(e.SetText(""));
  EXPECT_EQ(e.ToString(), "<e/>");
}

TEST(XmlElementChangeTest, SetContentParsesOrFallsBackToText) {
  XmlElement e("e");
  ASSERT_TRUE(e.SetAttribute("keep", "1"));
  ASSERT_TRUE(e.AppendText("old"));
  EXPECT_TRUE(e.SetContent("<a/><b x=\"1\"/>", true));
  EXPECT_EQ(DumpChildren(e), "a,b[x=1]");
  EXPECT_EQ(e.Attribute("keep").Value(), "1");
  // A failed parse keeps what was completed and appends the whole text as well.
  EXPECT_TRUE(e.SetContent("<a/><b", true));
  // The name b runs up to the end of the text, so the tokenizer reports an error before a b
  // element is made. The finished a stays, the raw text follows it, and the answer is true because
  // the append succeeded.
  EXPECT_EQ(DumpChildren(e), "a,t\"<a/><b\"");
  EXPECT_TRUE(e.SetContent("<a/>", false));
  // The same characters taken as text are escaped on output, so they do not turn back into an
  // element when the result is parsed.
  EXPECT_EQ(e.ToString(), "<e keep=\"1\">&lt;a/&gt;</e>");
}

TEST(XmlElementChangeTest, InsertXmlAnswersTheFirstAddedElement) {
  XmlElement root("");
  XmlElement* first = root.InsertXml("<a/><b/>");
  EXPECT_EQ(first->Name(), "a");
  // Answers c and not a: the first element this call added, not the first child of root.
  EXPECT_EQ(root.InsertXml("<c/><d/>")->Name(), "c");
  // Blanks parse without an error but add no element, which gives the same answer as a failed
  // parse.
  EXPECT_EQ(root.InsertXml("  "), XmlNullElement());
  // The null answer does not mean that nothing was added: e was complete before the error and
  // stays in the tree, as the dump below shows.
  EXPECT_EQ(root.InsertXml("<e/><f"), XmlNullElement());
  EXPECT_EQ(DumpChildren(root), "a,b,c,d,e");
}

TEST(XmlElementChangeTest, RemoveAnswersTheNextSiblingElement) {
  XmlElement root("");
  root.ParseInto("<r><a/>t<b/><c/></r>");
  XmlElement* r = root.ChildByName("r");
  // The text t follows a directly, but the answer is the next element, so it is passed over.
  EXPECT_EQ(r->ChildByName("a")->Remove()->Name(), "b");
  EXPECT_EQ(r->ChildByName("c")->Remove(), XmlNullElement());
  XmlElement h(r->ChildByName("b"));
  // With c already gone, b has no element after it, hence the null answer although the removal
  // took place.
  EXPECT_EQ(h.Remove(), XmlNullElement());
  EXPECT_FALSE(h.IsValid());
  EXPECT_EQ(DumpChildren(root), "r(t\"t\")");
  // A root is its caller's: Remove leaves it alone.
  EXPECT_EQ(root.Remove(), XmlNullElement());
  EXPECT_EQ(DumpChildren(root), "r(t\"t\")");
}

TEST(XmlElementChangeTest, AssignMakesADeepCopyOrRetargetsAHandle) {
  XmlElement src("");
  src.ParseInto("<a x=\"1\">t<c y=\"2\">u</c></a>");
  XmlElement b("b");
  ASSERT_TRUE(b.SetAttribute("old", "1"));
  b.Assign(src.ChildByName("a"));
  EXPECT_EQ(b.ToString(), "<a x=\"1\">t<c y=\"2\">u</c></a>");
  // The copy is independent of its source.
  src.Clear();
  EXPECT_EQ(b.ToString(), "<a x=\"1\">t<c y=\"2\">u</c></a>");
  // From one's own descendant.
  b.Assign(b.ChildByName("c"));
  EXPECT_EQ(b.ToString(), "<c y=\"2\">u</c>");
  // From nothing: cleared, the name stays.
  XmlElement empty_handle;
  b.Assign(&empty_handle);
  EXPECT_EQ(b.ToString(), "<c/>");
  // A handle is retargeted, never copied into.
  XmlElement h;
  h.Assign(&b);
  EXPECT_EQ(h.Resolve(), &b);
  XmlElement other("o");
  // Unlike Assign, this writes through the handle: h keeps pointing at b, and b itself becomes a
  // copy of other.
  EXPECT_TRUE(h.AssignIfValid(&other));
  EXPECT_EQ(b.Name(), "o");
  EXPECT_FALSE(h.AssignIfValid(&empty_handle));
  EXPECT_FALSE(empty_handle.AssignIfValid(&other));
}

// Parsed trees are freed whole when untouched; each edit below hangs something off a parsed
// node that must still be freed with the tree (the sanitizer build reports any leak).
TEST(XmlElementChangeTest, EditedParsedTreesReadBackAndFreeEverything) {
  struct Edit {
    const char* what;
    void (*apply)(XmlElement* b);
    const char* text;
  };
  // Expected text is that of the whole tree. In the "text" row t and u are two separate nodes that
  // merely serialize as "tu"; in the "assign" row b also takes over the name c and loses its
  // attribute and text.
  const Edit edits[] = {
      {"none", [](XmlElement*) {}, "<a><b x=\"1\">t</b><c/></a>"},
      {"attribute", [](XmlElement* b) { b->SetAttribute("y", "2"); }, "<a><b x=\"1\" y=\"2\">t</b><c/></a>"},
      {"value", [](XmlElement* b) { b->SetAttribute("x", "3"); }, "<a><b x=\"3\">t</b><c/></a>"},
      {"child", [](XmlElement* b) { b->AddChild("d")->SetAttribute("z", "4"); },
       "<a><b x=\"1\">t<d z=\"4\"/></b><c/></a>"},
      {"text", [](XmlElement* b) { b->AppendText("u"); }, "<a><b x=\"1\">tu</b><c/></a>"},
      {"content", [](XmlElement* b) { (void)b->SetContent("<e f=\"5\">v</e>", true); },
       "<a><b x=\"1\"><e f=\"5\">v</e></b><c/></a>"},
      {"assign", [](XmlElement* b) { b->Assign(b->NextSiblingElement()); }, "<a><c/><c/></a>"},
      {"remove", [](XmlElement* b) { (void)b->Remove(); }, "<a><c/></a>"},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.what);
    auto root = XmlElement::FromText("<a><b x=\"1\">t</b><c/></a>");
    // Each row edits a freshly parsed tree, so no edit can hide the effect of another.
    edit.apply(root->ChildByName("a")->ChildByName("b"));
    EXPECT_EQ(root->ToString(), edit.text);
    root.reset();
  }
}

// A tree can hold the nodes of several parses and of editing side by side; removing some
// of them, in any order, must free exactly those (the sanitizer build reports a double free,
// a use after free or a leak).
TEST(XmlElementChangeTest, TreesMixingSeveralParsesFreeInAnyOrder) {
  struct Scenario {
    const char* what;
    void (*apply)(XmlElement* root);
    const char* text;
  };
  const Scenario scenarios[] = {
      {"root parsed twice, first parse removed",
       [](XmlElement* root) {
         // The root now holds a and b from the first parse and c from the second. The two removals
         // take away everything the first parse made while c must stay readable, and then a third
         // parse adds d.
         ASSERT_TRUE(root->Parse("<c/>"));
         EXPECT_EQ(root->FirstChildElement()->Remove()->Name(), "b");
         EXPECT_EQ(root->FirstChildElement()->Remove()->Name(), "c");
         ASSERT_TRUE(root->Parse("<d/>"));
       },
       "<c/><d/>"},
      {"child parsed into, cleared, parsed again",
       [](XmlElement* root) {
         XmlElement* a = root->FirstChildElement();
         // Here the parent belongs to one parse and its children to another. Clear must free x and
         // y without touching a, which then receives the nodes of yet another parse.
         ASSERT_TRUE(a->Parse("<x/><y/>"));
         a->Clear();
         ASSERT_TRUE(a->Parse("<z>t</z>"));
       },
       "<a><z>t</z></a><b/>"},
      {"failed parse into a parsed child keeps what was completed",
       [](XmlElement* root) { EXPECT_FALSE(root->FirstChildElement()->Parse("<x/><y><q")); }, "<a><x/></a><b/>"},
      {"inserted content outlives its parsed siblings",
       [](XmlElement* root) {
         XmlElement* b = root->ChildByName("b");
         EXPECT_EQ(b->InsertXml("<x>t</x>")->Name(), "x");
         (void)root->FirstChildElement()->Remove();
         // By now b holds x from a later parse and h from an edit, while its own sibling from the
         // first parse is gone.
         b->AddChild("h");
       },
       "<b><x>t</x><h/></b>"},
      {"copy of a subtree whose source is removed",
       [](XmlElement* root) {
         ASSERT_TRUE(root->FirstChildElement()->Parse("<s k=\"v\">t</s>"));
         // The copy gives b the name s as well, and it must not share bytes with the source, whose
         // parent a is removed next.
         root->ChildByName("b")->Assign(root->FirstChildElement()->FirstChildElement());
         (void)root->FirstChildElement()->Remove();
       },
       "<s k=\"v\">t</s>"},
      {"every element removed through one walking handle",
       [](XmlElement* root) {
         root->AddChild("c");
         ASSERT_TRUE(root->Parse("<d/>"));
         // Remove deletes the target, empties the handle and answers the next element, to which
         // Assign then points the handle. That is why the loop has no step of its own. It crosses
         // a and b from a parse, c from an edit and d from another parse.
         for (XmlElement it(root->FirstChildElement()); it.IsValid();) it.Assign(it.Remove());
       },
       ""},
      {"parsed root assigned from a parsed grandchild",
       [](XmlElement* root) {
         ASSERT_TRUE(root->ChildByName("b")->Parse("<g n=\"1\"><h/></g>"));
         // The source is a grandchild that disappears with the old content. The root was unnamed
         // and takes the name g, so its text now includes its own tag.
         root->Assign(root->ChildByName("b")->FirstChildElement());
       },
       "<g n=\"1\"><h/></g>"},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.what);
    auto root = XmlElement::FromText("<a/><b/>");
    scenario.apply(root.get());
    EXPECT_EQ(root->ToString(), scenario.text);
    root.reset();
  }
}

TEST(XmlElementChangeTest, CopiesOfParsedNodesOutliveTheirTree) {
  XmlElement copy("");
  XmlElement handle;
  {
    // The value of k is unescaped in the bytes of this parse, which go away with source at the end
    // of the block; copy must therefore hold bytes of its own.
    auto source = XmlElement::FromText("<a k=\"&amp;\">t<b/></a>");
    copy.Assign(source->FirstChildElement());
    // The handle refers to copy, which is declared outside the block, so it remains usable after
    // source is destroyed.
    handle.Assign(&copy);
    // Into a parsed node of another tree, which then goes with its tree.
    auto other = XmlElement::FromText("<o><p/></o>");
    other->FirstChildElement()->FirstChildElement()->Assign(source->FirstChildElement());
    EXPECT_EQ(other->ToString(), "<o><a k=\"&amp;\">t<b/></a></o>");
  }
  EXPECT_EQ(copy.ToString(), "<a k=\"&amp;\">t<b/></a>");
  // The stored value is the plain "&"; the entity comes back only when the tree is serialized.
  EXPECT_EQ(handle.Attribute("k").Value(), "&");
  EXPECT_EQ(handle.ChildByName("b")->Remove(), XmlNullElement());
  EXPECT_EQ(copy.ToString(), "<a k=\"&amp;\">t</a>");
}

TEST(XmlElementChangeTest, DeepTreesAreWalkedAndFreedWithoutRecursion) {
  // Deep enough that a walk, copy or destructor using a stack frame per level would be likely to
  // overflow the stack.
  constexpr size_t kDepth = 200000;
  auto root = XmlElement::NewRoot();
  XmlElement* e = root.get();
  for (size_t i = 0; i < kDepth; ++i) e = e->AddChild("d");
  ASSERT_TRUE(e->AppendText("x"));
  EXPECT_EQ(root->Text(), "x");
  const std::string text = root->ToString();
  // Each level writes 3 bytes for the start tag and 4 for the end tag, and the x adds one: 200000
  // * 7 + 1 = 1400001. The innermost d holds the text, so no level uses the shorter empty form.
  EXPECT_EQ(text.size(), kDepth * 7 + 1);
  XmlElement copy("");
  copy.Assign(root.get());
  EXPECT_EQ(copy.ToString(), text);
  root.reset();
}
// The views that the model hands out (names, values, texts) may be passed straight back to
// the operation that replaces those very bytes.
TEST(XmlElementAliasTest, ChangesMayTakeTheirTextFromTheTreeTheyChange) {
  XmlElement e("e");
  ASSERT_TRUE(e.SetAttribute("x", "a heap value long enough to be owned"));
  // The argument points at the value being replaced, so the new bytes must be copied before the
  // old ones are freed.
  ASSERT_TRUE(e.SetAttribute("x", e.Attribute("x").ValueView()));
  EXPECT_EQ(e.Attribute("x").Value(), "a heap value long enough to be owned");

  ASSERT_TRUE(e.AppendText("own text"));
  // The cast is valid because the text just appended is the only child. SetText deletes that node,
  // and with it the bytes it was given.
  ASSERT_TRUE(e.SetText(static_cast<const XmlText*>(e.first_child())->TextView()));
  EXPECT_EQ(e.ToString(), "<e x=\"a heap value long enough to be owned\">own text</e>");

  auto root = XmlElement::FromText("<a inner=\"&lt;b y=&quot;1&quot;/&gt;\"/>");
  // The value reads as <b y="1"/> once unescaped. ParseInto clears the root, and so deletes the a
  // holding these bytes, which means they must be saved first.
  root->ParseInto(root->FirstChildElement()->Attribute("inner").ValueView());
  EXPECT_EQ(root->ToString(), "<b y=\"1\"/>");

  auto holder = XmlElement::FromText("<h><c v=\"&lt;d/&gt;\"/></h>");
  XmlElement* h = holder->FirstChildElement();
  EXPECT_TRUE(h->SetContent(h->FirstChildElement()->Attribute("v").ValueView(), true));
  EXPECT_EQ(holder->ToString(), "<h><d/></h>");
  // The failed-parse fallback appends the whole text, also when it came from the children.
  ASSERT_TRUE(h->SetAttribute("bad", "<d"));
  // The name d runs to the end of the text, so the parse fails with nothing completed. The earlier
  // d child is gone, and the text node is all that is left.
  EXPECT_TRUE(h->SetContent(h->Attribute("bad").ValueView(), true));
  EXPECT_EQ(holder->ToString(), "<h bad=\"&lt;d\">&lt;d</h>");
  ASSERT_TRUE(h->SetText("<q/>"));
  // The text node supplying "<q/>" is among the children being removed. This parse succeeds, so q
  // replaces it and no fallback text is added.
  EXPECT_TRUE(h->SetContent(static_cast<const XmlText*>(h->first_child())->TextView(), true));
  EXPECT_EQ(holder->ToString(), "<h bad=\"&lt;d\"><q/></h>");
}

}  // namespace
}  // namespace miravo
