// The XML document model every structured text of the client goes through: configuration
// files, per-user caches, skin templates, the records the directory server sends and the
// texts windows exchange.
//
// A tree is made of `XmlElement`s and `XmlText` nodes linked by parent, sibling and child
// pointers; a real element owns its children and attributes. An `XmlElement` can also be a
// handle: it owns nothing and forwards every operation to the real element it refers to.
// Failed lookups answer the shared `XmlNullElement()` / `XmlNullAttribute()`, so calls can
// be chained without testing each step:
//
//   uint32_t uid = root.ChildByName("cfg")->ChildByName("login")->Attribute("uid").AsUnsigned();
//
// Element pointers answered by lookups are borrowed: they stay valid until that element is
// removed or its root is destroyed. A handle does not keep its target alive either: once the
// target is removed other than through that handle (Remove through the handle leaves it
// without a target), or its root is destroyed, the handle must be assigned again before use.
// Views that the model hands out (names, values, texts) may be passed straight back to the
// change that replaces those bytes. Names and values are byte strings compared byte for byte;
// the model converts no code page. Parsing and the text form live in xml_parser.h; a text
// handed to the parsing operations here ends at its first zero byte, as a C string would.
//
// Threading: a tree is used by one thread at a time (callers that share one guard it with
// their own lock). The two shared null objects are never changed and may be used from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace miravo {

class XmlArena;
class XmlElement;
class XmlTreeBuilder;

// A byte string that either owns a heap copy or borrows bytes kept alive by the arena of the
// parse (or copy) that made its node. Seven spare bits carry flags of the owner.
class XmlBytes {
 public:
  XmlBytes() = default;
  // Borrowed bytes and flags in two plain stores (nodes are built in fresh arena memory).
  XmlBytes(const char* data, size_t size, uint8_t flags) : data_(data), meta_(size | Flags(flags)) {}
  ~XmlBytes() {
    if (owned()) Free();
  }
  XmlBytes(const XmlBytes&) = delete;
  XmlBytes& operator=(const XmlBytes&) = delete;

  std::string_view view() const { return std::string_view(data_, static_cast<size_t>(meta_ & kSizeMask)); }
  bool empty() const { return (meta_ & kSizeMask) == 0; }
  // Points at bytes that outlive this string (arena bytes or a literal).
  void Borrow(const char* data, size_t size) {
    if (owned()) Free();
    data_ = data;
    meta_ = size | (meta_ & kFlagsMask);
  }
  // Takes a heap copy.
  void Copy(std::string_view bytes);
  // Takes over another string's bytes (not its flags); `from` is left empty.
  void Take(XmlBytes* from);

  uint8_t flags() const { return static_cast<uint8_t>(meta_ >> kFlagsShift); }
  void set_flags(uint8_t flags) { meta_ = (meta_ & ~kFlagsMask) | Flags(flags); }

 private:
  // meta_: bits 0-55 the size in bytes, bit 56 owned (data_ came from new[]), 57-63 flags.
  static constexpr uint64_t kSizeMask = (uint64_t{1} << 56) - 1;
  static constexpr uint64_t kOwned = uint64_t{1} << 56;
  static constexpr int kFlagsShift = 57;
  static constexpr uint64_t kFlagsMask = ~uint64_t{0} << kFlagsShift;
  static uint64_t Flags(uint8_t flags) { return static_cast<uint64_t>(flags & 0x7f) << kFlagsShift; }

  bool owned() const { return (meta_ & kOwned) != 0; }
  void Free();  // deletes the owned bytes and leaves the string empty

  const char* data_ = "";
  uint64_t meta_ = 0;
};

enum class XmlNodeKind : uint8_t { kElement = 1, kText = 2 };

// Base of the two node kinds. The links are non-owning; a handle has none of its own.
class XmlNode {
 public:
  virtual ~XmlNode() = default;
  XmlNode(const XmlNode&) = delete;
  XmlNode& operator=(const XmlNode&) = delete;

  // 1 for elements (handles included), 2 for text nodes.
  virtual XmlNodeKind Kind() const = 0;
  // Text nodes: their text. Elements: the texts of all descendant text nodes in order.
  virtual std::string Text() const = 0;
  // Unlinks and deletes every child node (nothing for a text node).
  virtual void RemoveChildren() = 0;
  virtual bool IsValid() const = 0;
  // Appends the text form of the node to *out (see xml_parser.h).
  virtual void Serialize(std::string* out) const = 0;

  XmlElement* parent() const { return parent_; }
  XmlNode* next_sibling() const { return next_; }
  XmlNode* previous_sibling() const { return prev_; }
  bool is_text() const { return kind_ == XmlNodeKind::kText; }

 protected:
  explicit XmlNode(XmlNodeKind kind) : kind_(kind) {}

 private:
  friend class XmlElement;
  friend class XmlTreeBuilder;

  XmlElement* parent_ = nullptr;
  XmlNode* next_ = nullptr;
  XmlNode* prev_ = nullptr;
  // Arena the node lives in (the node holds one reference on it); null for heap nodes.
  XmlArena* arena_ = nullptr;
  XmlNodeKind kind_;
  // An arena node that was given heap memory (an owned string, a heap attribute record)
  // after it was made; deleting an arena node runs its destructor only then.
  bool owns_heap_ = false;
};

// A run of text between tags, stored unescaped.
class XmlText final : public XmlNode {
 public:
  XmlNodeKind Kind() const override { return XmlNodeKind::kText; }
  std::string Text() const override { return std::string(text_.view()); }
  void RemoveChildren() override {}
  bool IsValid() const override { return true; }
  void Serialize(std::string* out) const override;

  std::string_view TextView() const { return text_.view(); }

 private:
  friend class XmlElement;
  friend class XmlTreeBuilder;
  XmlText() : XmlNode(XmlNodeKind::kText) {}

  XmlBytes text_;
};

// One attribute record. Records inside an element are always present; the shared
// `XmlNullAttribute()` is the one record that is not.
class XmlAttribute {
 public:
  XmlAttribute(const XmlAttribute&) = delete;
  XmlAttribute& operator=(const XmlAttribute&) = delete;

  std::string Name() const { return std::string(name_.view()); }
  std::string Value() const { return std::string(value_.view()); }
  std::string ValueOrEmpty() const { return present() ? Value() : std::string(); }
  // Views stay valid until the attribute is changed or its element destroyed.
  std::string_view NameView() const { return name_.view(); }
  std::string_view ValueView() const { return value_.view(); }
  bool present() const { return (name_.flags() & kPresent) != 0; }
  // The value as an unsigned decimal number: leading blanks skipped, reading stops at the
  // first byte that is not a digit, no digits give 0, too large a number gives 4294967295.
  // 0 when not present.
  uint32_t AsUnsigned() const;

 private:
  friend class XmlElement;
  friend class XmlTreeBuilder;
  friend const XmlAttribute& XmlNullAttribute();
  // Flags kept in name_.flags().
  static constexpr uint8_t kPresent = 1;
  static constexpr uint8_t kHeap = 2;  // allocated with new (else it lives in its element's arena)

  explicit XmlAttribute(bool present, bool heap = false) {
    name_.set_flags(static_cast<uint8_t>((present ? kPresent : 0) | (heap ? kHeap : 0)));
  }
  // A present record in an arena, borrowing both strings.
  XmlAttribute(const char* name, size_t name_size, const char* value, size_t value_size)
      : name_(name, name_size, kPresent), value_(value, value_size, 0) {}
  bool heap() const { return (name_.flags() & kHeap) != 0; }

  XmlBytes name_;
  XmlBytes value_;
  XmlAttribute* next_ = nullptr;
};

// The shared handle without a target that every failed element lookup answers. It never
// takes a target: Assign on it does nothing.
XmlElement* XmlNullElement();
// The shared absent attribute (empty name and value) that every failed lookup answers.
const XmlAttribute& XmlNullAttribute();

class XmlElement final : public XmlNode {
 public:
  // A handle without a target.
  XmlElement();
  // A real element with that name (may be empty: a container of top-level elements).
  explicit XmlElement(std::string_view name);
  // A handle that refers to `target` (to its target when `target` is a handle).
  explicit XmlElement(XmlElement* target);
  // A real element deletes its children and attributes; a handle deletes nothing. It does
  // not unlink the element from a parent: elements inside a tree go with `Remove`.
  ~XmlElement() override;

  // A real element with an empty name.
  static std::unique_ptr<XmlElement> NewRoot();
  // A real element with an empty name into which the text has been parsed; a failed parse
  // leaves what was completed before the error.
  static std::unique_ptr<XmlElement> FromText(std::string_view text);
  // Clears this element (children and attributes; the name stays) and parses the text into
  // it, keeping what was completed on a failure. Answers this element.
  XmlElement* ParseInto(std::string_view text);
  // Parses the text into this element after its existing content (see xml_parser.h).
  // False on a syntax error; what was completed before it stays.
  [[nodiscard]] bool Parse(std::string_view text);
  // Destroys the content of an element used as a root (through a handle, of its target).
  void DestroyTree() { Clear(); }

  XmlNodeKind Kind() const override { return XmlNodeKind::kElement; }
  std::string Text() const override;
  void RemoveChildren() override;
  bool IsValid() const override;
  void Serialize(std::string* out) const override;

  // deep false: the Text of each child in order; deep true: the text form of each child.
  std::string InnerText(bool deep) const;
  std::string ToString() const;

  bool is_handle() const { return !real_; }
  // The element operations act on: this for a real element, the target for a handle.
  XmlElement* Resolve() const { return real_ ? const_cast<XmlElement*>(this) : target_; }

  std::string Name() const { return std::string(NameView()); }
  std::string_view NameView() const;
  size_t ChildNodeCount() const;
  size_t ChildElementCount() const;
  size_t AttributeCount() const;

  // Attribute lookups answer XmlNullAttribute() when not found.
  const XmlAttribute& Attribute(std::string_view name) const;
  const XmlAttribute& AttributeAt(size_t index) const;

  // Element lookups answer XmlNullElement() when not found; text nodes are skipped.
  XmlElement* FirstChildElement() const;
  XmlElement* LastChildElement() const;
  XmlElement* ChildElementAt(size_t n) const;
  XmlElement* ChildByName(std::string_view name) const;
  XmlElement* NextSiblingElement() const;
  XmlElement* PreviousSiblingElement() const;
  XmlElement* NextSiblingByName(std::string_view name) const;
  // First direct child whose attribute `name` has exactly `value` (an absent attribute
  // reads as "").
  XmlElement* FindByAttribute(std::string_view name, std::string_view value) const;
  // First direct child whose attribute `name`, read with AsUnsigned, equals `number`.
  XmlElement* ChildByNumber(std::string_view name, uint32_t number) const;

  // Raw links of a real element (a handle has none).
  XmlNode* first_child() const { return first_child_; }
  XmlNode* last_child() const { return last_child_; }

  // Changes. Without a target they do nothing and answer false or XmlNullElement().
  // An existing attribute keeps its place; a new one goes last.
  bool SetAttribute(std::string_view name, std::string_view value);
  // The number written in decimal.
  bool SetAttributeNumber(std::string_view name, uint32_t value);
  // Deletes the first attribute of that name; false when there is none.
  bool RemoveAttribute(std::string_view name);
  void ClearAttributes();
  // Removes all children and all attributes; the name stays.
  void Clear();
  // Appends a new real child element and answers it.
  XmlElement* AddChild(std::string_view name);
  // Appends a text node; only when this element's name and the text are not empty.
  bool AppendText(std::string_view text);
  // Removes the children, then AppendText.
  bool SetText(std::string_view text);
  // Removes the children (attributes stay). as_xml: parses the text as the content; on a
  // failed parse keeps what was parsed and appends the whole text as a text node as well,
  // answering AppendText's result. Otherwise AppendText.
  bool SetContent(std::string_view text, bool as_xml);
  // Parses the text after the existing children and answers the first element it added;
  // XmlNullElement() when the parse fails or adds no element.
  XmlElement* InsertXml(std::string_view text);
  // Deletes this element from its tree and answers its next sibling element. Through a
  // handle: removes the target and leaves the handle without one. An element without a
  // parent belongs to its caller: it is not deleted, and XmlNullElement() is answered.
  XmlElement* Remove();
  // Handle: refer to `other` (to its target when it is a handle). Real element: become a
  // deep copy of `other` (name, attributes, children; empty text nodes are not copied), or
  // only clear when `other` resolves to nothing. The copy is complete before this element
  // changes, so an element can be assigned from its own descendant.
  void Assign(const XmlElement* other);
  // When `other` is valid and this resolves to a real element, assigns `other` to that
  // element and answers true.
  bool AssignIfValid(const XmlElement* other);

 private:
  friend class XmlTreeBuilder;
  struct ArenaTag {};
  XmlElement(ArenaTag, XmlArena* arena, const char* name, size_t name_size);

  XmlAttribute* FindAttribute(std::string_view name) const;
  // Before this element is given anything its parse did not make.
  void MarkArenaForeign();
  void LinkChild(XmlNode* child);
  void UnlinkChild(XmlNode* child);
  void DestroyChildren();

  bool real_;  // first, so that it shares the base's last word
  XmlNode* first_child_ = nullptr;
  XmlNode* last_child_ = nullptr;
  XmlBytes name_;
  XmlAttribute* first_attr_ = nullptr;
  XmlElement* target_ = nullptr;  // handles only; always a real element
};

}  // namespace miravo
