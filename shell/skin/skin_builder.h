// Building windows from the skin's definitions.
//
// A definition is a top-level element of the skin document whose tag names a row of the
// control-type table and whose "name" is the view's skin name; its child elements are the
// controls, nested as the controls are. The build of one window:
//   1. the window is created from its row and attributes ("caption", "x", "y", "width",
//      "height", "style_add"/"style_remove"), then its attributes are applied;
//   2. a tooltip control "_rytooltip" becomes its first child;
//   3. the controls are built breadth first: every control of one level exists before any
//      control below them, and a window's look template and "data" are applied when its
//      own turn comes, after its siblings exist. A control's id is its "id", else a random
//      id from 10000 to 18191; a child element whose tag names no row creates nothing,
//      and nothing below it is built; a control the engine refuses is left out with
//      everything below it;
//   4. "clientwidth"/"clientheight" set the client size; 0xC01 is sent ("oninit").
// Look template of an element: the template named by its "skin" attribute, else its own
// "skin" child element, else the template named like its tag; "noskin"="true" applies
// none. "nodata"="true" keeps the "data" child from the engine.
//
// Attributes the builder consumes (by tag) are turned into engine calls and messages;
// every other attribute is kept in the window's attribute map (SkinWindow::GetAttribute),
// event scripts among them.
//
// Threading: user-interface thread only.
#pragma once

#include <string_view>

#include "core/xml/xml_element.h"
#include "platform/win/window_system.h"
#include "shell/skin/skin_window.h"

namespace miravo {

class SkinView;

class SkinBuilder {
 public:
  // Builds the first definition whose "name" and tag equal `name` and `tag` (exactly).
  // The new top-level SkinWindow with one reference for the caller, or null when there
  // is no such definition or the engine created nothing.
  static SkinWindow* BuildFromDocument(std::string_view name, Hwnd parent, SkinView* view, std::string_view tag);
  // The first template whose "name" equals `name` exactly; XmlNullElement() when none.
  static XmlElement* FindTemplate(std::string_view name);
  // The first top-level definition with that tag and name; XmlNullElement() when none.
  static XmlElement* FindDefinition(std::string_view name, std::string_view tag);
};

}  // namespace miravo
