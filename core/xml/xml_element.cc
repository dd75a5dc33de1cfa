/*
 * Implements an XML tree whose nodes live either singly on the heap or packed into an arena.
 * Queries and edits work on the resolved element, since an element object may be a mere handle for
 * another one, and searches that find nothing answer a shared null element or attribute, so calls
 * can be chained without null tests. Attributes set and children added singly are heap objects and
 * mark the arena of the element they hang on; DestroyChildren relies on that mark to choose
 * between freeing an arena whole and walking the nodes. The copying, deleting and text walks
 * follow the links, so deep trees cost no stack.
 */
#include "core/xml/xml_element.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/xml/xml_arena.h"
#include "core/xml/xml_parser.h"

namespace miravo {

// ---- XmlBytes ----

void XmlBytes::Free() {
  // Call only on owned bytes: the empty state points at a string literal, which must not reach
  // delete[].
  delete[] data_;
  data_ = "";
  meta_ &= kFlagsMask;
}

void XmlBytes::Copy(std::string_view bytes) {
  // The new bytes may be a view of the old ones: copy before freeing.
  char* p = nullptr;
  // Empty input allocates nothing; p stays null and the object ends in the empty state, pointing
  // at the literal.
  if (!bytes.empty()) {
    p = new char[bytes.size()];
    std::memcpy(p, bytes.data(), bytes.size());
  }
  if (owned()) Free();
  data_ = "";
  meta_ &= kFlagsMask;
  if (p == nullptr) return;
  data_ = p;
  meta_ |= bytes.size() | kOwned;
}

void XmlBytes::Take(XmlBytes* from) {
  // Without this check the bytes would be freed and then taken over again from the same object.
  if (from == this) return;
  if (owned()) Free();
  data_ = from->data_;
  // The size comes from `from`, but the bits under kFlagsMask belong to the receiver and stay as
  // they were. `from` is left empty, so the bytes have one owner.
  meta_ = (from->meta_ & ~kFlagsMask) | (meta_ & kFlagsMask);
  from->data_ = "";
  from->meta_ &= kFlagsMask;
}

// ---- XmlArena ----

XmlArena* XmlArena::Create(size_t first_bytes) {
  // Rounds up to a multiple of 8, so that the space after the header starts aligned: 41 would
  // become 48, while 48 stays 48.
  const size_t header = (sizeof(XmlArena) + 7) & ~size_t{7};
  char* mem = static_cast<char*>(std::malloc(header + first_bytes));
  if (mem == nullptr) std::abort();  // like any failed allocation: ends the program
  auto* arena = new (mem) XmlArena();
  arena->cur_ = mem + header;
  arena->end_ = arena->cur_ + first_bytes;
  constexpr size_t kMinBlock = 4096, kMaxBlock = size_t{16} << 20;  // bytes; later blocks double
  // Sets the size of the second block, not of this one: 100 first bytes lead to 4096, 20 MiB lead
  // to 16 MiB, and values between are used as they are.
  arena->next_block_ = first_bytes < kMinBlock ? kMinBlock : first_bytes > kMaxBlock ? kMaxBlock : first_bytes;
  return arena;
}

void XmlArena::Grow(size_t size) {
  size_t block = next_block_;
  // A request larger than the planned block gets a block of its own size. With 4096 planned and
  // 10000 asked for, the block has 10000 bytes and the next one is planned at 20000. What was left
  // in the current block is given up, as cur_ and end_ move to the new one.
  if (block < size) block = size;
  next_block_ = block * 2;
  const size_t header = (sizeof(Block) + 7) & ~size_t{7};
  char* mem = static_cast<char*>(std::malloc(header + block));
  if (mem == nullptr) std::abort();
  auto* b = reinterpret_cast<Block*>(mem);
  b->next = blocks_;
  blocks_ = b;
  cur_ = mem + header;
  end_ = cur_ + block;
}

void XmlArena::Destroy() {
  Block* b = blocks_;
  while (b != nullptr) {
    Block* next = b->next;
    std::free(b);
    b = next;
  }
  // The arena object and its first block share one malloc, and that block is not in the blocks_
  // list. So the destructor is called by hand and the memory freed last.
  this->~XmlArena();
  std::free(this);
}

// ---- XmlAttribute ----

uint32_t XmlAttribute::AsUnsigned() const {
  if (!present()) return 0;
  std::string_view v = value_.view();
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || (v[i] >= '\t' && v[i] <= '\r'))) ++i;
  uint64_t n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    n = n * 10 + static_cast<uint64_t>(v[i] - '0');
    // Checked after each digit, so n is at most UINT32_MAX before the next multiplication and
    // cannot overflow 64 bits. "4294967296" reaches 429496729, then 4294967296, and answers
    // 4294967295.
    if (n > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(n);
}

// ---- singletons ----

XmlElement* XmlNullElement() {
  // Never deleted, so it stays usable while other static objects are being destroyed. All failed
  // searches share this one object.
  static XmlElement* const null_element = new XmlElement();
  return null_element;
}

const XmlAttribute& XmlNullAttribute() {
  static const XmlAttribute* const null_attribute = new XmlAttribute(false);
  return *null_attribute;
}

// ---- XmlTreeBuilder ----

void XmlTreeBuilder::CopyContent(const XmlElement* from, XmlElement* to) {
  XmlAttribute* last = nullptr;
  for (const XmlAttribute* a = from->first_attr_; a != nullptr; a = a->next_) {
    auto* copy = new XmlAttribute(true, /*heap=*/true);
    copy->name_.Copy(a->name_.view());
    copy->value_.Copy(a->value_.view());
    if (last == nullptr) {
      to->first_attr_ = copy;
    } else {
      last->next_ = copy;
    }
    last = copy;
  }
  if (from->first_child_ == nullptr) return;

  XmlArena* arena = XmlArena::Create(4096);
  // Pre-order walk of the descendants of `from`; `dst` is the copy of src's parent.
  const XmlNode* src = from->first_child_;
  XmlElement* dst = to;
  while (src != nullptr) {
    if (src->kind_ == XmlNodeKind::kText) {
      std::string_view text = static_cast<const XmlText*>(src)->text_.view();
      // Empty text nodes are dropped, so the copy can have fewer nodes than the source.
      if (!text.empty()) NewText(arena, dst, CopyBytes(arena, text), text.size());
    } else {
      const auto* se = static_cast<const XmlElement*>(src);
      std::string_view name = se->name_.view();
      XmlElement* de = NewElement(arena, dst, CopyBytes(arena, name), name.size());
      XmlAttribute* tail = nullptr;
      for (const XmlAttribute* a = se->first_attr_; a != nullptr; a = a->next_) {
        void* mem = arena->Allocate(sizeof(XmlAttribute));
        std::string_view n = a->name_.view();
        std::string_view v = a->value_.view();
        auto* copy = new (mem) XmlAttribute(CopyBytes(arena, n), n.size(), CopyBytes(arena, v), v.size());
        if (tail == nullptr) {
          de->first_attr_ = copy;
        } else {
          tail->next_ = copy;
        }
        tail = copy;
      }
      if (se->first_child_ != nullptr) {
        src = se->first_child_;
        dst = de;
        continue;
      }
    }
    // Next node: the next sibling, else the next sibling of the nearest ancestor that has one.
    while (src != nullptr && src->next_ == nullptr) {
      src = src->parent_;
      // `from` may have siblings of its own, so the climb has to stop here before its next_ is
      // looked at. Otherwise src and dst climb together: with children a(b, c) and d, after c the
      // source is at a and dst is back at `to`, where d belongs.
      if (src == from) {
        src = nullptr;
      } else {
        dst = dst->parent_;
      }
    }
    if (src != nullptr) src = src->next_;
  }
  // The copied nodes go on living in the arena after this, but `arena` must not be used here any
  // more.
  arena->Release();
}

// ---- XmlElement: construction and destruction ----

XmlElement::XmlElement() : XmlNode(XmlNodeKind::kElement), real_(false) {}

XmlElement::XmlElement(std::string_view name) : XmlNode(XmlNodeKind::kElement), real_(true) { name_.Copy(name); }

// Makes a handle. The target is resolved at once, so a handle made from a handle leads straight to
// the real element and does not depend on the other handle.
XmlElement::XmlElement(XmlElement* target)
    : XmlNode(XmlNodeKind::kElement), real_(false), target_(target != nullptr ? target->Resolve() : nullptr) {}

XmlElement::XmlElement(ArenaTag, XmlArena* arena, const char* name, size_t name_size)
    : XmlNode(XmlNodeKind::kElement), real_(true), name_(name, name_size, 0) {
  arena_ = arena;
}

XmlElement::~XmlElement() {
  // A handle owns nothing. ClearAttributes resolves, so without this return the end of a handle
  // would strip the attributes of its target.
  if (!real_) return;
  DestroyChildren();
  ClearAttributes();
}

std::unique_ptr<XmlElement> XmlElement::NewRoot() { return std::make_unique<XmlElement>(std::string_view()); }

std::unique_ptr<XmlElement> XmlElement::FromText(std::string_view text) {
  auto root = NewRoot();
  root->ParseInto(text);
  return root;
}

// Replaces children and attributes, where Parse adds to the children already there. The outcome of
// the parse is not reported, and a handle without a target is left alone. Returns the object it
// was called on, not the resolved one, so that calls can be chained.
XmlElement* XmlElement::ParseInto(std::string_view text) {
  XmlElement* self = Resolve();
  if (self != nullptr) {
    // The text is copied before the old content goes: it may be a view of that content.
    XmlParseBuffer buffer(text.data(), text.size(), /*stop_at_zero=*/true);
    self->Clear();
    (void)buffer.ParseInto(self, nullptr);
  }
  return this;
}

bool XmlElement::Parse(std::string_view text) {
  // Texts reach the model as C strings: the text ends at its first zero byte.
  return XmlParseSpan(this, text.data(), text.size(), /*stop_at_zero=*/true, nullptr);
}

// Deletes every descendant without recursion: descend to a leaf along the last-child
// links, free it, go on with its previous sibling or its parent.
void XmlElement::DestroyChildren() {
  // All children made by one untouched parse into this element: free that arena whole.
  if (first_child_ != nullptr && first_child_->arena_ != nullptr && first_child_->arena_->PristineUnder(this)) {
    XmlArena* arena = first_child_->arena_;
    // Each child has to come from this arena. AddChild on this element marks the arena of this
    // element, not that of its children, so a heap child next to parsed ones is found only here;
    // freeing the arena alone would leak it.
    const XmlNode* c = first_child_;
    while (c != nullptr && c->arena_ == arena) c = c->next_;
    if (c == nullptr) {
      first_child_ = nullptr;
      last_child_ = nullptr;
      arena->Dispose();
      return;
    }
  }
  XmlNode* cur = last_child_;
  // Cleared up front because the loop leaves the links of this element alone and updates only
  // those of its descendants.
  first_child_ = nullptr;
  last_child_ = nullptr;
  while (cur != nullptr) {
    while (cur->kind_ == XmlNodeKind::kElement && static_cast<XmlElement*>(cur)->last_child_ != nullptr) {
      cur = static_cast<XmlElement*>(cur)->last_child_;
    }
    XmlNode* prev = cur->prev_;
    XmlElement* parent = cur->parent_;
    if (parent != this) {
      // Takes the node out of its parent before it is freed; otherwise the walk, coming back to
      // the parent, would descend into freed memory. With a(b, c) the order is c, b, a: after c
      // the last child of a is b, and after b both links are null and a is itself a leaf.
      parent->last_child_ = prev;
      if (prev == nullptr) parent->first_child_ = nullptr;
    }
    XmlTreeBuilder::FreeNode(cur);
    if (prev != nullptr) {
      cur = prev;
    } else {
      cur = parent == this ? nullptr : parent;
    }
  }
}

// ---- queries ----

bool XmlElement::IsValid() const { return real_ || target_ != nullptr; }

std::string_view XmlElement::NameView() const {
  const XmlElement* self = Resolve();
  return self != nullptr ? self->name_.view() : std::string_view();
}

std::string XmlElement::Text() const {
  const XmlElement* self = Resolve();
  std::string out;
  if (self == nullptr) return out;
  // Pre-order walk of the descendants without recursion.
  const XmlNode* n = self->first_child_;
  while (n != nullptr) {
    if (n->kind_ == XmlNodeKind::kText) {
      out += static_cast<const XmlText*>(n)->text_.view();
    } else if (static_cast<const XmlElement*>(n)->first_child_ != nullptr) {
      n = static_cast<const XmlElement*>(n)->first_child_;
      continue;
    }
    while (n != nullptr && n->next_ == nullptr) {
      n = n->parent_;
      if (n == self) n = nullptr;
    }
    if (n != nullptr) n = n->next_;
  }
  return out;
}

std::string XmlElement::ToString() const {
  std::string out;
  Serialize(&out);
  return out;
}

// With `deep` the children are written as markup, otherwise only their text is joined. For
// <a>x<b>y</b></a> that gives "x<b>y</b>" or "xy"; the tag of the element itself is in neither.
std::string XmlElement::InnerText(bool deep) const {
  const XmlElement* self = Resolve();
  std::string out;
  if (self == nullptr) return out;
  for (const XmlNode* c = self->first_child_; c != nullptr; c = c->next_) {
    if (deep) {
      c->Serialize(&out);
    } else {
      out += c->Text();
    }
  }
  return out;
}

size_t XmlElement::ChildNodeCount() const {
  const XmlElement* self = Resolve();
  size_t n = 0;
  if (self != nullptr) {
    for (const XmlNode* c = self->first_child_; c != nullptr; c = c->next_) ++n;
  }
  return n;
}

size_t XmlElement::ChildElementCount() const {
  const XmlElement* self = Resolve();
  size_t n = 0;
  if (self != nullptr) {
    for (const XmlNode* c = self->last_child_; c != nullptr; c = c->prev_) n += c->kind_ == XmlNodeKind::kElement;
  }
  return n;
}

size_t XmlElement::AttributeCount() const {
  const XmlElement* self = Resolve();
  size_t n = 0;
  if (self != nullptr) {
    for (const XmlAttribute* a = self->first_attr_; a != nullptr; a = a->next_) ++n;
  }
  return n;
}

// Searches this very object without resolving it, so callers resolve first. The first match wins,
// and the comparison is exact, upper and lower case included.
XmlAttribute* XmlElement::FindAttribute(std::string_view name) const {
  for (XmlAttribute* a = first_attr_; a != nullptr; a = a->next_) {
    if (a->name_.view() == name) return a;
  }
  return nullptr;
}

const XmlAttribute& XmlElement::Attribute(std::string_view name) const {
  const XmlElement* self = Resolve();
  const XmlAttribute* a = self != nullptr ? self->FindAttribute(name) : nullptr;
  return a != nullptr ? *a : XmlNullAttribute();
}

const XmlAttribute& XmlElement::AttributeAt(size_t index) const {
  const XmlElement* self = Resolve();
  if (self == nullptr) return XmlNullAttribute();
  for (const XmlAttribute* a = self->first_attr_; a != nullptr; a = a->next_) {
    // Compares before counting down: index 2 passes two attributes and answers the third. An index
    // past the end falls through to the null attribute.
    if (index-- == 0) return *a;
  }
  return XmlNullAttribute();
}

namespace {

// Tests n itself first, so callers pass a first child to search children and a next sibling to
// search onward. A null n gives the null element.
XmlElement* NextElementFrom(XmlNode* n) {
  for (; n != nullptr; n = n->next_sibling()) {
    if (!n->is_text()) return static_cast<XmlElement*>(n);
  }
  return XmlNullElement();
}

XmlElement* PreviousElementFrom(XmlNode* n) {
  for (; n != nullptr; n = n->previous_sibling()) {
    if (!n->is_text()) return static_cast<XmlElement*>(n);
  }
  return XmlNullElement();
}

XmlElement* NextNamedFrom(XmlNode* n, std::string_view name) {
  for (; n != nullptr; n = n->next_sibling()) {
    if (!n->is_text() && static_cast<XmlElement*>(n)->NameView() == name) return static_cast<XmlElement*>(n);
  }
  return XmlNullElement();
}

}  // namespace

XmlElement* XmlElement::FirstChildElement() const {
  const XmlElement* self = Resolve();
  return self != nullptr ? NextElementFrom(self->first_child_) : XmlNullElement();
}

XmlElement* XmlElement::LastChildElement() const {
  const XmlElement* self = Resolve();
  return self != nullptr ? PreviousElementFrom(self->last_child_) : XmlNullElement();
}

XmlElement* XmlElement::ChildElementAt(size_t n) const {
  const XmlElement* self = Resolve();
  if (self == nullptr) return XmlNullElement();
  for (XmlNode* c = self->first_child_; c != nullptr; c = c->next_) {
    // The kind is tested first, so n counts down at elements only: among text, a, text, b,
    // position 1 is b.
    if (c->kind_ == XmlNodeKind::kElement && n-- == 0) return static_cast<XmlElement*>(c);
  }
  return XmlNullElement();
}

XmlElement* XmlElement::ChildByName(std::string_view name) const {
  const XmlElement* self = Resolve();
  return self != nullptr ? NextNamedFrom(self->first_child_, name) : XmlNullElement();
}

XmlElement* XmlElement::NextSiblingElement() const {
  const XmlElement* self = Resolve();
  return self != nullptr ? NextElementFrom(self->next_) : XmlNullElement();
}

XmlElement* XmlElement::PreviousSiblingElement() const {
  const XmlElement* self = Resolve();
  return self != nullptr ? PreviousElementFrom(self->prev_) : XmlNullElement();
}

XmlElement* XmlElement::NextSiblingByName(std::string_view name) const {
  const XmlElement* self = Resolve();
  return self != nullptr ? NextNamedFrom(self->next_, name) : XmlNullElement();
}

XmlElement* XmlElement::FindByAttribute(std::string_view name, std::string_view value) const {
  const XmlElement* self = Resolve();
  if (self == nullptr) return XmlNullElement();
  for (XmlNode* c = self->first_child_; c != nullptr; c = c->next_) {
    if (c->kind_ != XmlNodeKind::kElement) continue;
    auto* e = static_cast<XmlElement*>(c);
    if (e->Attribute(name).ValueView() == value) return e;
  }
  return XmlNullElement();
}

XmlElement* XmlElement::ChildByNumber(std::string_view name, uint32_t number) const {
  const XmlElement* self = Resolve();
  if (self == nullptr) return XmlNullElement();
  for (XmlNode* c = self->first_child_; c != nullptr; c = c->next_) {
    if (c->kind_ != XmlNodeKind::kElement) continue;
    auto* e = static_cast<XmlElement*>(c);
    // A missing or non-numeric attribute reads as 0, so searching for 0 also finds the first child
    // element without a usable number.
    if (e->Attribute(name).AsUnsigned() == number) return e;
  }
  return XmlNullElement();
}

// ---- changes ----

bool XmlElement::SetAttribute(std::string_view name, std::string_view value) {
  XmlElement* self = Resolve();
  if (self == nullptr) return false;
  // The attribute code below puts heap memory on the element, so its arena may no longer be freed
  // in one go.
  self->MarkArenaForeign();
  self->owns_heap_ = true;
  XmlAttribute* a = self->FindAttribute(name);
  if (a != nullptr) {
    a->value_.Copy(value);
    return true;
  }
  a = new XmlAttribute(true, /*heap=*/true);
  a->name_.Copy(name);
  a->value_.Copy(value);
  // Walks to the end of the list so that attributes keep the order in which they were set. Going
  // by the address of each link makes an empty list no special case.
  XmlAttribute** slot = &self->first_attr_;
  while (*slot != nullptr) slot = &(*slot)->next_;
  *slot = a;
  return true;
}

bool XmlElement::SetAttributeNumber(std::string_view name, uint32_t value) {
  char digits[16];
  // A 32-bit number has at most 10 digits, so 16 bytes hold it with the closing zero.
  int n = std::snprintf(digits, sizeof(digits), "%u", value);
  return SetAttribute(name, std::string_view(digits, static_cast<size_t>(n)));
}

bool XmlElement::RemoveAttribute(std::string_view name) {
  XmlElement* self = Resolve();
  if (self == nullptr) return false;
  for (XmlAttribute** slot = &self->first_attr_; *slot != nullptr; slot = &(*slot)->next_) {
    XmlAttribute* a = *slot;
    if (a->name_.view() == name) {
      *slot = a->next_;
      XmlTreeBuilder::FreeAttribute(a);
      return true;
    }
  }
  return false;
}

void XmlElement::ClearAttributes() {
  XmlElement* self = Resolve();
  if (self == nullptr) return;
  XmlAttribute* a = self->first_attr_;
  self->first_attr_ = nullptr;
  while (a != nullptr) {
    XmlAttribute* next = a->next_;
    XmlTreeBuilder::FreeAttribute(a);
    a = next;
  }
}

void XmlElement::RemoveChildren() {
  XmlElement* self = Resolve();
  if (self != nullptr) self->DestroyChildren();
}

// The name and the place in the tree stay.
void XmlElement::Clear() {
  RemoveChildren();
  ClearAttributes();
}

// Call before hanging heap memory on an element. An element outside an arena has nothing to mark.
void XmlElement::MarkArenaForeign() {
  if (arena_ != nullptr) arena_->MarkForeign();
}

void XmlElement::LinkChild(XmlNode* child) {
  MarkArenaForeign();
  XmlTreeBuilder::Link(this, child);
}

// `child` must be a child of this very element. It is only taken out of the list, not freed; that
// is left to the caller.
void XmlElement::UnlinkChild(XmlNode* child) {
  if (child->prev_ != nullptr) {
    child->prev_->next_ = child->next_;
  } else {
    first_child_ = child->next_;
  }
  if (child->next_ != nullptr) {
    child->next_->prev_ = child->prev_;
  } else {
    last_child_ = child->prev_;
  }
  child->parent_ = nullptr;
  child->next_ = nullptr;
  child->prev_ = nullptr;
}

XmlElement* XmlElement::AddChild(std::string_view name) {
  XmlElement* self = Resolve();
  if (self == nullptr) return XmlNullElement();
  auto* child = new XmlElement(name);
  self->LinkChild(child);
  return child;
}

bool XmlElement::AppendText(std::string_view text) {
  XmlElement* self = Resolve();
  // An unnamed root takes no text of its own, and empty text makes no node.
  if (self == nullptr || self->name_.empty() || text.empty()) return false;
  auto* node = new XmlText();
  node->text_.Copy(text);
  self->LinkChild(node);
  return true;
}

bool XmlElement::SetText(std::string_view text) {
  XmlElement* self = Resolve();
  if (self == nullptr) return false;
  // The node (with its copy of the text) is made before the old children go: the text may
  // be a view of one of them.
  XmlText* node = nullptr;
  if (!self->name_.empty() && !text.empty()) {
    node = new XmlText();
    node->text_.Copy(text);
  }
  self->RemoveChildren();
  // False here does not mean that nothing changed: empty text, or an element without a name, still
  // loses its old children.
  if (node == nullptr) return false;
  self->LinkChild(node);
  return true;
}

bool XmlElement::SetContent(std::string_view text, bool as_xml) {
  XmlElement* self = Resolve();
  if (self == nullptr) return false;
  // A C string, copied before the old children go (it may be a view of one of them); the
  // copy is also what a failed parse appends.
  const std::string owned(text.substr(0, text.find('\0')));
  self->RemoveChildren();
  if (!as_xml) return self->AppendText(owned);
  if (self->Parse(owned)) return true;
  // Added after whatever the failed parse completed: "<a/><b x='1'/>" leaves the element a
  // followed by the whole string as text.
  return self->AppendText(owned);
}

XmlElement* XmlElement::InsertXml(std::string_view text) {
  XmlElement* self = Resolve();
  if (self == nullptr) return XmlNullElement();
  // Remembered before the parse, which appends. The first new element is then the one after
  // `before`, or the first child if there was no element. When the parse fails the answer is the
  // null element, though completed elements stay in the tree.
  XmlElement* before = self->LastChildElement();
  if (!self->Parse(text)) return XmlNullElement();
  return before->IsValid() ? before->NextSiblingElement() : self->FirstChildElement();
}

// Answers the following sibling element, so a loop can remove while it advances. Through a handle,
// only that handle forgets its target; other pointers and handles to the element must not be used
// afterwards.
XmlElement* XmlElement::Remove() {
  if (!real_) {
    XmlElement* target = target_;
    if (target == nullptr) return XmlNullElement();
    target_ = nullptr;
    return target->Remove();
  }
  XmlElement* parent = parent_;
  if (parent == nullptr) return XmlNullElement();  // a root belongs to its caller
  // Looked up first, because UnlinkChild clears next_ and FreeNode ends this object.
  XmlElement* next = NextElementFrom(next_);
  DestroyChildren();
  parent->UnlinkChild(this);
  XmlTreeBuilder::FreeNode(this);
  return next;
}

// On a handle this only changes the target and copies nothing; on a real element it makes a deep
// copy, name included. A null source clears the element but leaves its name.
void XmlElement::Assign(const XmlElement* other) {
  const XmlElement* source = other != nullptr ? other->Resolve() : nullptr;
  if (!real_) {
    // The shared null element must not get a target, or each failed search would seem to have
    // found it.
    if (this != XmlNullElement()) target_ = const_cast<XmlElement*>(source);
    return;
  }
  if (source == nullptr) {
    Clear();
    return;
  }
  // Copy completely first: the source may be this element or one of its descendants.
  XmlElement copy(source->name_.view());
  XmlTreeBuilder::CopyContent(source, &copy);
  // From here on `source` may be gone, if it was a descendant of this element; only `copy` is
  // read.
  Clear();
  MarkArenaForeign();
  owns_heap_ = true;
  name_.Take(&copy.name_);
  first_attr_ = copy.first_attr_;
  // Ownership has moved, so `copy` must let go of the list before its destructor runs at the end
  // of the function. The same holds for its child links below.
  copy.first_attr_ = nullptr;
  first_child_ = copy.first_child_;
  last_child_ = copy.last_child_;
  copy.first_child_ = nullptr;
  copy.last_child_ = nullptr;
  // The top children still point to `copy`, which is on the stack. Deeper nodes already have their
  // right parents.
  for (XmlNode* c = first_child_; c != nullptr; c = c->next_) c->parent_ = this;
}

bool XmlElement::AssignIfValid(const XmlElement* other) {
  XmlElement* self = Resolve();
  if (other == nullptr || !other->IsValid() || self == nullptr) return false;
  // Called on the resolved element, so the target of a handle receives the copy, where Assign on
  // the handle itself would only redirect it.
  self->Assign(other);
  return true;
}

}  // namespace miravo
