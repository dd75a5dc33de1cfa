/*
 * Builds windows from the skin definitions that ScriptHost holds, so the current host must have
 * loaded the skin first. BuildFromDocument finds a definition and hands it to Build, which creates
 * the top-level window, applies its attributes, adds a tooltip and has BuildChildren create the
 * controls below, level by level from a queue. An attribute is offered first to the lines of its
 * own tag, through ApplyTagLine, and what they leave goes to the general handling in
 * ApplyAttributes. Windows are reference counted; the queue holds a reference to a window until
 * its turn is over.
 */
#include "shell/skin/skin_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <string>

#include "shell/skin/control_types.h"
#include "shell/skin/script_host.h"
#include "shell/skin/skin_text.h"
#include "shell/skin/style_names.h"

namespace miravo {
namespace {

std::string_view Attr(XmlElement* e, std::string_view name) { return e->Attribute(name).ValueView(); }
int Number(XmlElement* e, std::string_view name) { return static_cast<int>(e->Attribute(name).AsUnsigned()); }
// A decimal value as the attribute messages take it.
LParam Decimal(std::string_view text) { return std::strtol(std::string(text).c_str(), nullptr, 10); }

struct BuildItem {
  XmlElement* element;
  SkinWindow* window;  // one reference
};

// The password character of a "password" value: '*' for "true" or "", else the value's
// first character as one UTF-16 unit (at most its first 4 bytes are looked at).
char16_t PasswordChar(std::string_view value) {
  if (value.empty() || value == "true") return u'*';
  // Four bytes are enough for the longest UTF-8 character. A later character cut in half does not
  // matter, as the first unit alone is used.
  TextToWide wide(value.substr(0, std::min<size_t>(value.size(), 4)), kCodePageUtf8);
  if (wide.size() > 0) return wide.c_str()[0];
  return static_cast<unsigned char>(value[0]);
}

bool IsTag(std::string_view tag, std::initializer_list<std::string_view> tags) {
  for (std::string_view t : tags) {
    if (tag == t) return true;
  }
  return false;
}

// The picture messages' colour key: the element's "transparent_key", else `fallback`.
WParam PictureKey(XmlElement* e, WParam fallback) {
  const XmlAttribute& key = e->Attribute("transparent_key");
  return key.present() ? static_cast<WParam>(ParseColor(key.ValueView())) : fallback;
}

// The lines of one family of tags: each applies one attribute and answers whether it
// consumed it (false: the lines for all tags see it too).

bool ApplyWindowLine(SkinWindow* w, XmlElement* e, std::string_view name, std::string_view value) {
  if (name == "font") {
    if (w->engine_window() != nullptr) w->engine_window()->SetFont(value, -12);
    return true;
  }
  // The comma drops Send's answer and reports the attribute as consumed. Each size line sends its
  // own side and 0 for the other: minwidth="300" sends 300 and 0.
  if (name == "minheight") return w->Send(kUiMinSize, 0, Decimal(value)), true;
  if (name == "minwidth") return w->Send(kUiMinSize, static_cast<WParam>(Decimal(value)), 0), true;
  if (name == "maxheight") return w->Send(kUiMaxSize, 0, Decimal(value)), true;
  if (name == "maxwidth") return w->Send(kUiMaxSize, static_cast<WParam>(Decimal(value)), 0), true;
  if (name == "icon") {
    // A view need not end in a zero byte, so the text is copied; the message carries a bare
    // pointer, which is valid until this block ends.
    const std::string text(value);
    WParam key = e->Attribute("iconsize").present() ? static_cast<WParam>(Number(e, "iconsize"))
                                                    : static_cast<WParam>(-1);
    w->Send(kUiSetPicture, PictureKey(e, key), reinterpret_cast<LParam>(text.c_str()));
    return true;
  }
  // Consumed without action, since they are read elsewhere: transparent_key by PictureKey, the
  // client sizes at the end of Build. Answering false would also store them in attributes_.
  return IsTag(name, {"transparent_key", "clientwidth", "clientheight"});
}

// Edits and combo boxes: the text limit and read-only; edits also digits only and the
// password character; combo boxes the drop-down size and the caption.
bool ApplyTextFieldLine(SkinWindow* w, XmlElement* e, std::string_view tag, std::string_view name,
                        std::string_view value) {
  if (name == "max_len") return w->Send(kEmLimitText, static_cast<WParam>(Decimal(value)), 0), true;
  if (name == "readonly") return w->Send(kEmSetReadOnly, 1, 0), true;
  if (IsTag(tag, {"edit", "editw"})) {
    if (name == "number") return w->ModifyStyle(0, kStyleEditNumber), true;
    if (name == "password") {
      w->Send(kEmSetPasswordChar, PasswordChar(value), 0);
      w->ModifyStyle(0, kStyleEditPassword);
      return true;
    }
    return false;
  }
  if (name == "dropdown_height") {
    // One message carries both measures, so dropdown_width takes effect through dropdown_height;
    // the width attribute itself is merely stored in attributes_.
    w->Send(kCbSetDroppedWidth, static_cast<WParam>(Number(e, "dropdown_width")), Decimal(value));
    return true;
  }
  if (name == "caption") {
    if (!value.empty()) w->SetText(value);
    return true;
  }
  return false;
}

// Check and radio buttons (checked), buttons and statics (text colours), button icons and
// image pictures.
bool ApplyButtonLine(SkinWindow* w, XmlElement* e, std::string_view tag, std::string_view name,
                     std::string_view value) {
  if (tag == "check" && name == "checked") {
    w->Send(kBmSetCheck, 1, 0);
    return false;  // then also through the lines for all tags
  }
  if (tag == "radio" && name == "checked") {
    w->Send(kBmClick, 0, 0);
    return false;
  }
  if (tag != "image") {
    if (name == "color") return w->Send(kUiTextColor, ParseColor(value), 0), true;
    if (name == "shadow_color") return w->Send(kUiTextColor, ParseColor(value), 1), true;
  }
  if ((tag == "button" && name == "icon") || (tag == "image" && name == "src")) {
    const std::string text(value);
    w->Send(kUiSetPicture, PictureKey(e, static_cast<WParam>(-1)), reinterpret_cast<LParam>(text.c_str()));
    return true;
  }
  return IsTag(tag, {"button", "image"}) && name == "transparent_key";
}

bool ApplyTrackbarLine(SkinWindow* w, std::string_view name, std::string_view value) {
  if (name == "range_min") return w->Send(kTbmSetRangeMin, 0, Decimal(value)), true;
  if (name == "range_max") return w->Send(kTbmSetRangeMax, 0, Decimal(value)), true;
  if (name == "pos") return w->Send(kTbmSetPos, 0, Decimal(value)), true;
  if (name == "page") return w->Send(kTbmSetPageSize, 0, Decimal(value)), true;
  return false;
}

bool ApplySplitterLine(SkinWindow* w, std::string_view name, std::string_view value) {
  if (name == "mode") {
    if (value == "horz") w->Send(kUiSplitterOrient, 1, 0);
    if (value == "vert") w->Send(kUiSplitterOrient, 0, 0);
    return true;
  }
  if (name == "range") {
    // sscanf needs the closing zero byte the view may lack. "100~300" gives 100 and 300; a part
    // that does not match leaves its 0.
    const std::string text(value);
    int low = 0;
    int high = 0;
    (void)std::sscanf(text.c_str(), "%d~%d", &low, &high);
    w->Send(kUiSplitterRange, static_cast<WParam>(low), high);
    return true;
  }
  return false;
}

// Applies one attribute through the lines of the element's own tag; false when none of
// them consumes it.
bool ApplyTagLine(SkinWindow* w, XmlElement* e, std::string_view tag, std::string_view name, std::string_view value) {
  if (tag == "window") return ApplyWindowLine(w, e, name, value);
  if (IsTag(tag, {"edit", "editw", "combobox", "comboboxw"})) return ApplyTextFieldLine(w, e, tag, name, value);
  if (IsTag(tag, {"check", "radio", "button", "static", "image"})) return ApplyButtonLine(w, e, tag, name, value);
  if (tag == "trackbar") return ApplyTrackbarLine(w, name, value);
  if (tag == "spliterbar") return ApplySplitterLine(w, name, value);
  return false;
}

}  // namespace

XmlElement* SkinBuilder::FindTemplate(std::string_view name) {
  ScriptHost* host = ScriptHost::Current();
  if (host == nullptr) return XmlNullElement();
  return host->template_document()->FindByAttribute("name", name);
}

XmlElement* SkinBuilder::FindDefinition(std::string_view name, std::string_view tag) {
  ScriptHost* host = ScriptHost::Current();
  if (host == nullptr) return XmlNullElement();
  // The first match in load order wins, so a definition loaded earlier hides a later one with the
  // same tag and name.
  for (XmlElement* e = host->skin_document()->FirstChildElement(); e->IsValid(); e = e->NextSiblingElement()) {
    if (e->NameView() == tag && e->Attribute("name").ValueView() == name) return e;
  }
  return XmlNullElement();
}

SkinWindow* SkinBuilder::BuildFromDocument(std::string_view name, Hwnd parent, SkinView* view, std::string_view tag) {
  XmlElement* definition = FindDefinition(name, tag);
  if (!definition->IsValid()) return nullptr;
  SkinWindow* window = SkinWindow::Create();
  window->Build(definition, parent, view);
  // Build's result cannot tell failure from success, as the answer to kUiInitDone may be 0 too, so
  // the engine window is tested. On success the caller takes over the reference from Create.
  if (window->engine_window() == nullptr) {
    window->Release();
    return nullptr;
  }
  return window;
}

LResult SkinWindow::Build(XmlElement* element, ::miravo::Hwnd parent, SkinView* view) {
  view_ = view;
  root_ = this;
  parent_ = nullptr;
  const ControlTypeRow* row = ControlTypeTable::Find(element->NameView());
  if (row == nullptr) return 0;
  std::string_view add = Attr(element, "style_add");
  std::string_view remove = Attr(element, "style_remove");
  // Additions come before removals, so a name in both lists ends up removed: a row style of 3,
  // adding 4 and removing 1, gives 6.
  uint32_t style = (row->style | ParseStyleNames(add)) & ~ParseStyleNames(remove);
  uint32_t ex_style = (row->ex_style | ParseExStyleNames(add)) & ~ParseExStyleNames(remove);
  class_id_ = row->class_id;
  interface_id_ = row->interface_id;
  if (!CreateTopLevel(row->class_id, Attr(element, "caption"), style, ex_style, Number(element, "x"),
                      Number(element, "y"), Number(element, "width"), Number(element, "height"), parent)) {
    return 0;
  }
  ApplyAttributes(this, element);
  if (const ControlTypeRow* tip = ControlTypeTable::Find("tooltip")) {
    if (SkinWindow* tooltip = CreateChild(tip->class_id, tip->interface_id, "", tip->style, tip->ex_style, 0, 0, 0,
                                          0, 0)) {
      tooltip->name_ = "_rytooltip";
      tooltip_ = tooltip;  // the children list holds it
      tooltip->Release();
    }
  }
  BuildChildren(element);
  // A side without an attribute keeps its present size: clientwidth 400 on a client area of 380 by
  // 200 asks for 400 by 200.
  int want_width = element->Attribute("clientwidth").present() ? Number(element, "clientwidth") : ClientWidth();
  int want_height = element->Attribute("clientheight").present() ? Number(element, "clientheight") : ClientHeight();
  if (want_width != ClientWidth() || want_height != ClientHeight()) SetClientSize(want_width, want_height, true);
  // Sent last, when the controls and the final size are in place; its answer becomes Build's.
  return Send(kUiInitDone, 0, 0);
}

void SkinWindow::BuildChildren(XmlElement* element) {
  ScriptHost* host = ScriptHost::Current();
  // A queue instead of recursion: the controls of one level are created before those of the next.
  // For a control A holding C, with B beside A, the order is A, B, C.
  std::deque<BuildItem> queue;
  AddRef();
  queue.push_back({element, this});
  while (!queue.empty()) {
    BuildItem item = queue.front();
    queue.pop_front();
    XmlElement* e = item.element;
    SkinWindow* w = item.window;
    if (Attr(e, "noskin") != "true") {
      XmlElement* look = XmlNullElement();
      std::string_view skin = Attr(e, "skin");
      // The first of three sources decides: a skin name, an inline skin child, then the template
      // named like the tag. A skin name without a template does not fall back to the others.
      if (!skin.empty()) {
        look = SkinBuilder::FindTemplate(skin);
      } else if (XmlElement* inline_look = e->ChildByName("skin"); inline_look->IsValid()) {
        look = inline_look;
      } else {
        look = SkinBuilder::FindTemplate(e->NameView());
      }
      if (look->IsValid()) w->ApplyTemplate(look->ToString());
    }
    if (Attr(e, "nodata") != "true") {
      XmlElement* data = e->ChildByName("data");
      if (data->IsValid()) w->ApplyData(data->ToString());
    }
    for (XmlElement* c = e->FirstChildElement(); c->IsValid(); c = c->NextSiblingElement()) {
      const ControlTypeRow* row = ControlTypeTable::Find(c->NameView());
      if (row == nullptr) continue;
      // A written id wins. Without a host, the controls that lack one share the id 10000.
      uintptr_t id = c->Attribute("id").present() ? c->Attribute("id").AsUnsigned()
                     : host != nullptr            ? host->NewControlId()
                                                  : ScriptHost::kFirstAutoId;
      std::string_view add = Attr(c, "style_add");
      std::string_view remove = Attr(c, "style_remove");
      // Visible is added before the removals, so style_remove can still take it away. Build adds
      // no such bit for the top-level window.
      uint32_t style = (row->style | ParseStyleNames(add) | kStyleVisible) & ~ParseStyleNames(remove);
      uint32_t ex_style = (row->ex_style | ParseExStyleNames(add)) & ~ParseExStyleNames(remove);
      SkinWindow* control = w->CreateChild(row->class_id, row->interface_id, Attr(c, "caption"), style, ex_style, id,
                                           Number(c, "x"), Number(c, "y"), Number(c, "width"), Number(c, "height"));
      if (control == nullptr) continue;  // refused by the engine: left out with what lies below
      control->root_ = this;
      // Applied at once, so the control has its name and attributes before its look, its data and
      // its children, which wait for its turn in the queue.
      ApplyAttributes(control, c);
      queue.push_back({c, control});
    }
    // Gives back the AddRef above for the first window, and the reference from CreateChild for the
    // controls.
    w->Release();
  }
}

void SkinWindow::ApplyAttributes(SkinWindow* window, XmlElement* element) {
  std::string_view tag = element->NameView();
  size_t count = element->AttributeCount();
  // Runs from the last attribute to the first. The test comes before the decrement, so a count of
  // 0 ends at once without wrapping. With range_min, range_max and pos written in that order, pos
  // is applied first.
  for (size_t i = count; i-- > 0;) {
    const XmlAttribute& attr = element->AttributeAt(i);
    std::string_view name = attr.NameView();
    std::string_view value = attr.ValueView();
    // The tag's lines come first, so they can take names such as icon or caption before the list
    // below drops them.
    if (ApplyTagLine(window, element, tag, name, value)) continue;
    if (name == "name") {
      window->name_ = std::string(value);
    } else if (name == "tip") {
      window->SetTooltip(value, value.empty());
    } else if (IsTag(name, {"width", "height", "x", "y", "icon", "iconsize", "font", "style_add", "style_remove",
                            "caption", "comment", "image"})) {
      // consumed by the creation, or by the tag lines
    } else {
      // Whatever is left is kept as text under its own name, so an unknown attribute is not an
      // error.
      window->attributes_[std::string(name)] = std::string(value);
    }
  }
}

}  // namespace miravo
