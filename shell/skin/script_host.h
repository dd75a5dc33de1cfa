// The skin and its scripts: loads the skin files at start-up, runs their scripts in the
// script engine, keeps the window definitions and the look templates, and gives scripts
// their host functions.
//
// Skin files are sequences of top-level elements: "script" (a file named by "src", or the
// element's text; at any depth, run while the file loads, then removed), "include" with
// "src" (another skin file, loaded at that point), "skins" (look templates) and
// definitions (everything else, copied in file order into the skin document).
//
// Files named by "src" are looked up only inside the skin folder, relative to the folder
// of the file that names them: absolute names and names with ".." are refused, and so is a
// name that leads outside the skin folder through a symbolic link; nothing is taken from
// the current folder. The skin folder itself must be private to the user (owned by the
// effective user, no access for group or others), since its scripts run in the client:
// Start refuses any other.
//
// Host functions for scripts (windows are handles, looked up again on every call; a
// handle whose window is gone does nothing and answers nil, 0 or ""):
//   GetCurObj() GetCurWnd()       the window whose event runs, and its top-level window
//   FireEvent(w, event, arg)      raises a skin event for the program
//   FindChild(w, name) -> w|0     Name(w) GetAttribute(w, name) GetText(w) SetText(w, s)
//   Show(w, on) Enable(w, on) IsVisible(w) Move(w, x, y, cx, cy) SetPos(w, x, y)
//   SetSize(w, cx, cy) Width(w) Height(w) ClientWidth(w) ClientHeight(w) Center(w)
//   Close(w) EndModal(w, code) MessageBoxByKey(w, text key, caption key, flags)
//   Send(w, msg, wp, lp) Post(w, msg, wp, lp)  only for messages whose arguments are plain
//                                 numbers (check, click, combo and trackbar positions, edit
//                                 limits, close); others are refused, since a number a
//                                 script passes must never be taken for a pointer.
//
// Threading: user-interface thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "core/xml/xml_element.h"
#include "platform/script/script_engine.h"
#include "platform/ui/ui_engine.h"

namespace miravo {

class ScriptHost {
 public:
  // Nested includes deeper than this are a loop, not a skin.
  static constexpr int kMaxIncludeDepth = 8;
  // What one skin may load. A skin is a few dozen files of some kilobytes (the shipped one:
  // seven files, the largest 8 KB), but every include may name a file again, so a few lines
  // that include themselves a few times make millions of loads within the depth limit, and
  // the parsed tree of a file takes about ten times its size. A skin beyond any of these is
  // refused whole: nothing of it is loaded and none of its scripts runs.
  static constexpr int kMaxSkinLoads = 256;                 // skin and script files read
  static constexpr uint64_t kMaxSkinFileBytes = 4u << 20;   // one skin or script file
  static constexpr uint64_t kMaxSkinTotalBytes = 16u << 20; // all files read together
  // Control ids without an "id" attribute: kFirstAutoId + 0 .. kAutoIdRange - 1.
  static constexpr uint32_t kFirstAutoId = 10000;
  static constexpr uint32_t kAutoIdRange = 8192;

  // `ui` and `scripts` are borrowed and must outlive the host. The host becomes the
  // process's current host (Current) until it is destroyed.
  ScriptHost(UiEngine* ui, ScriptEngine* scripts);
  ~ScriptHost();
  ScriptHost(const ScriptHost&) = delete;
  ScriptHost& operator=(const ScriptHost&) = delete;

  // The host of the process, or null.
  static ScriptHost* Current();

  // Registers the host functions, gives the engine the skin folder and loads the skin
  // file. False (nothing loaded) when the skin folder is not private to the user.
  bool Start(const std::string& skin_file, const std::string& skin_folder);
  // Loads one skin file (see the file comment); a file that cannot be read or parsed adds
  // nothing. False, with nothing loaded, when the skin goes beyond the limits above.
  bool LoadSkinTree(const std::string& file);
  // The path of `name` named in `including_file`, or "" when refused or missing.
  std::string ResolvePath(const std::string& including_file, std::string_view name) const;

  // The handles "current wnd" and "current org wnd" (0 when unset).
  uintptr_t GetCurObj();
  uintptr_t GetCurWnd();

  // The window definitions and the look templates (top-level elements of each root).
  XmlElement* skin_document() { return skin_document_.get(); }
  XmlElement* template_document() { return template_document_.get(); }
  UiEngine* ui() { return ui_; }
  ScriptEngine* scripts() { return scripts_; }
  const std::string& skin_folder() const { return skin_folder_; }

  // An id for a control without one.
  uint32_t NewControlId();

 private:
  struct LoadBudget;
  // Walks the include tree of `file`; with `apply` false only counts against the budget
  // (no script runs, nothing is kept). False once the budget is exceeded.
  bool WalkSkinTree(const std::string& file, int depth, bool apply, LoadBudget* budget);
  bool RunScripts(const std::string& file, XmlElement* element, bool apply, LoadBudget* budget);
  void RegisterBindings();

  UiEngine* ui_;
  ScriptEngine* scripts_;
  std::string skin_folder_;       // as given
  std::string skin_folder_real_;  // resolved, for the containment check
  std::unique_ptr<XmlElement> skin_document_;
  std::unique_ptr<XmlElement> template_document_;
  std::minstd_rand random_;
};

}  // namespace miravo
