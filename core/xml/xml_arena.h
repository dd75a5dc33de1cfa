// Internal to core/xml: the bump allocator that one parse (or one deep copy) builds its
// nodes in, and the helpers that create and free nodes.
//
// A parse copies its input into the arena once, unescapes names, values and texts in place
// and points the nodes at those bytes, so a parse costs one allocation for a small text and
// a few for a large one. Every node made in the arena holds one reference on it; the arena
// frees itself when its last node is deleted, so a long-lived tree that keeps parsing and
// removing content does not grow. Attribute records live in their element's arena and go
// with it. Nodes made later by the editing operations live on the heap.
//
// Threading: an arena belongs to one tree, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/xml/xml_element.h"

namespace miravo {

class XmlArena {
 public:
  // A new arena with one reference (the creator's) and room for `first_bytes`.
  static XmlArena* Create(size_t first_bytes);

  void AddRef() { ++refs_; }
  void Release() {
    if (--refs_ == 0) Destroy();
  }

  // The element a parse made this arena for: every node of the arena is a descendant of it
  // (nodes never move between parents). Null for the arena of a deep copy.
  void set_base(const XmlElement* base) { base_ = base; }
  // Called once anything that the parse did not make hangs off a node of this arena: heap
  // strings or records, heap children, or children from another parse.
  void MarkForeign() { foreign_ = true; }
  // True when deleting the children of `e` may free the arena whole instead of node by node:
  // e is the base, and the arena's nodes need no destructor and hold nothing foreign.
  bool PristineUnder(const XmlElement* e) const { return !foreign_ && base_ == e; }
  // Frees the arena and so every node still in it, without running their destructors.
  void Dispose() { Destroy(); }

  // 8-byte aligned memory; aborts like `new` when the machine has none left.
  void* Allocate(size_t size) {
    size = (size + 7) & ~size_t{7};
    if (static_cast<size_t>(end_ - cur_) < size) Grow(size);
    void* p = cur_;
    cur_ += size;
    return p;
  }

 private:
  struct Block {
    Block* next;
  };

  XmlArena() = default;
  void Grow(size_t size);
  void Destroy();

  size_t refs_ = 1;
  const XmlElement* base_ = nullptr;
  bool foreign_ = false;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  Block* blocks_ = nullptr;  // further blocks; the first one holds the arena itself
  size_t next_block_ = 0;
};

// Creates, links and frees nodes for the parser, the deep copy and the model.
class XmlTreeBuilder {
 public:
  // A new element in `arena` appended as the last child of `parent`; its name borrows
  // bytes that the arena keeps alive.
  static XmlElement* NewElement(XmlArena* arena, XmlElement* parent, const char* name, size_t size) {
    void* mem = arena->Allocate(sizeof(XmlElement));
    auto* e = new (mem) XmlElement(XmlElement::ArenaTag{}, arena, name, size);
    arena->AddRef();
    Link(parent, e);
    return e;
  }

  static void NewText(XmlArena* arena, XmlElement* parent, const char* text, size_t size) {
    void* mem = arena->Allocate(sizeof(XmlText));
    auto* t = new (mem) XmlText();
    t->arena_ = arena;
    t->text_.Borrow(text, size);
    arena->AddRef();
    Link(parent, t);
  }

  // Sets attribute `name` of an arena element the way the parser does: an existing one
  // takes the new value in its place, else a record in the arena goes last. `*last` caches
  // the element's last attribute (null when it has none).
  // `may_exist` false promises that no attribute of that name is there yet. Answers the
  // record that took the value.
  static XmlAttribute* SetParsedAttribute(XmlArena* arena, XmlElement* e, XmlAttribute** last, const char* name,
                                          size_t name_size, const char* value, size_t value_size, bool may_exist) {
    for (XmlAttribute* a = may_exist ? e->first_attr_ : nullptr; a != nullptr; a = a->next_) {
      std::string_view n = a->name_.view();
      if (n.size() == name_size && n[0] == name[0] && std::memcmp(n.data(), name, name_size) == 0) {
        a->value_.Borrow(value, value_size);
        return a;
      }
    }
    void* mem = arena->Allocate(sizeof(XmlAttribute));
    auto* a = new (mem) XmlAttribute(name, name_size, value, value_size);
    if (*last == nullptr) {
      e->first_attr_ = a;
    } else {
      (*last)->next_ = a;
    }
    *last = a;
    return a;
  }

  // The value of a record of a parse (arena bytes or a literal).
  static void SetParsedValue(XmlAttribute* a, const char* value, size_t value_size) {
    a->value_.Borrow(value, value_size);
  }
  static XmlAttribute* FirstAttribute(XmlElement* e) { return e->first_attr_; }
  static XmlAttribute* NextAttribute(XmlAttribute* a) { return a->next_; }

  // Copies bytes into the arena and answers the copy.
  static const char* CopyBytes(XmlArena* arena, std::string_view bytes) {
    if (bytes.empty()) return "";
    char* p = static_cast<char*>(arena->Allocate(bytes.size()));
    std::memcpy(p, bytes.data(), bytes.size());
    return p;
  }

  static void Link(XmlElement* parent, XmlNode* child) {
    child->parent_ = parent;
    child->prev_ = parent->last_child_;
    if (parent->last_child_ != nullptr) {
      parent->last_child_->next_ = child;
    } else {
      parent->first_child_ = child;
    }
    parent->last_child_ = child;
  }

  // Deletes a node that is no longer linked and has no children.
  static void FreeNode(XmlNode* node) {
    XmlArena* arena = node->arena_;
    if (arena == nullptr) {
      delete node;
      return;
    }
    if (node->owns_heap_) node->~XmlNode();  // else there is nothing for it to free
    arena->Release();
  }

  static void FreeAttribute(XmlAttribute* a) {
    if (a->heap()) {
      delete a;
    } else {
      a->~XmlAttribute();
    }
  }

  static const XmlNode* FirstChild(const XmlElement* e) { return e->first_child_; }
  static XmlArena* ArenaOf(const XmlNode* n) { return n->arena_; }
  static std::string_view Name(const XmlElement* e) { return e->name_.view(); }
  static const XmlAttribute* FirstAttribute(const XmlElement* e) { return e->first_attr_; }
  static const XmlAttribute* NextAttribute(const XmlAttribute* a) { return a->next_; }
  static std::string_view TextOf(const XmlNode* text) { return static_cast<const XmlText*>(text)->text_.view(); }

  // Deep copy of the content of `from` (attributes and child nodes; empty text nodes are
  // skipped) into `to`, which must be an empty real element. Attributes go on the heap,
  // child nodes into one new arena.
  static void CopyContent(const XmlElement* from, XmlElement* to);
};

// A text copied into the arena of the parse that will read it. Made before the element it
// goes into is changed, the text may be a view of bytes of that element's old content.
// Parsed at most once (the copy is unescaped in place); an unparsed copy is freed with it.
class XmlParseBuffer {
 public:
  // With `stop_at_zero` the text ends at its first zero byte (a C string).
  XmlParseBuffer(const char* text, size_t length, bool stop_at_zero);
  ~XmlParseBuffer();
  XmlParseBuffer(const XmlParseBuffer&) = delete;
  XmlParseBuffer& operator=(const XmlParseBuffer&) = delete;

  // As XmlParseElement over the copy; a second call parses nothing and answers true.
  bool ParseInto(XmlElement* element, size_t* consumed);

 private:
  XmlArena* arena_ = nullptr;
  char* copy_ = nullptr;
  size_t length_ = 0;
  size_t first_zero_ = 0;
};

// As XmlParseElement; with `stop_at_zero` the text ends at its first zero byte (a C string).
bool XmlParseSpan(XmlElement* element, const char* text, size_t length, bool stop_at_zero, size_t* consumed);

}  // namespace miravo
