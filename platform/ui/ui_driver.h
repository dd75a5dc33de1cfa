// The test driver of the UI engine: finds windows and controls by skin path and acts on
// them as a user would (the widgets' own input paths, so the same notifications reach
// the program), dumps the window tree as text and saves screenshots.
//
// A skin path is names joined by "/": the first names a window made by CreateTopLevel,
// each further one a window or control somewhere below the previous one (depth first, in
// creation order). Names are what each window's host answers to kUiGetName.
//
//   UiDriver driver(engine);
//   driver.Type("login_dlg/username", "alice");
//   driver.Click("login_dlg/ok");
//   driver.AnswerNextMessageBox(kIdOk);        // before the action that shows one
//   std::cout << driver.Dump();
//
// Threading: UI.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/ui_engine.h"

namespace miravo {

class UiDriver {
 public:
  // `engine` is borrowed and must be the Qt engine of this thread.
  explicit UiDriver(UiEngine* engine);
  ~UiDriver();
  UiDriver(const UiDriver&) = delete;
  UiDriver& operator=(const UiDriver&) = delete;

  // The window or control at `path`; null when absent.
  UiEngineWindow* Find(std::string_view path);
  // The name a window's host gives it ("" when none).
  std::string NameOf(UiEngineWindow* window);

  // Each action answers false when the target is absent, hidden, disabled or of the
  // wrong kind, or when the item is not there.
  bool Click(std::string_view path);
  bool DoubleClick(std::string_view path);
  bool Type(std::string_view path, std::string_view text);
  bool PressKey(std::string_view path, int qt_key, bool control = false, bool alt = false);
  bool SetChecked(std::string_view path, bool checked);
  bool ChooseCombo(std::string_view path, std::string_view item_text);
  // Clicks (open: double-clicks) the tree item shown as `item_text`; right-click with
  // `context`.
  bool ChooseTree(std::string_view path, std::string_view item_text, bool open = false,
                  bool context = false);
  // The same in the tree control `tree` (one of several that share a path).
  bool ChooseTree(UiEngineWindow* tree, std::string_view item_text, bool open = false, bool context = false);
  bool ChooseListRow(std::string_view path, int row);
  bool ChooseListBox(std::string_view path, int row);
  // Picks a day in the date picker at `path` as its calendar popup does (the change is
  // reported to the picker's window).
  bool ChooseDate(std::string_view path, int year, int month, int day);
  // A popup menu that is showing (or the menubar at `path`), by item caption: a click on
  // the item.
  bool ChooseMenu(std::string_view caption);
  // Closes the popup menu that is showing without a choice: a click outside it, or Escape.
  enum class MenuDismissal { kClickElsewhere, kEscape };
  bool DismissMenu(MenuDismissal how);
  bool ChooseMenuBar(std::string_view path, std::string_view caption);
  bool IsMenuShowing();
  // Drags the trackbar's thumb to `pos` and lets go.
  bool DragTrackbar(std::string_view path, int pos);
  // Clicks picture `index` of the picture panel that is showing.
  bool ChoosePicture(int index);
  // The close box and the maximise box of the top-level window at `path`.
  bool CloseBox(std::string_view path);
  bool MaximizeBox(std::string_view path);
  // Answers the next message box with kIdOk, kIdCancel, kIdYes or kIdNo; its text and
  // caption are recorded. A box shown without an answer given is recorded as unexpected
  // and closed (Cancel), so that no test waits in it for ever.
  void AnswerNextMessageBox(int answer);
  struct MessageBoxSeen {
    std::string text;
    std::string caption;
    bool plain = false;       // its text was shown as plain text
    bool unexpected = false;  // no answer was given for it
  };
  const std::vector<MessageBoxSeen>& message_boxes() const { return message_boxes_; }

  // One line per window: indentation by depth, kind, "name", caption or text,
  // geometry (x,y wxh), flags (hidden, disabled) and the kind's state.
  std::string Dump();
  // Saves a picture of the window at `path` (as Qt renders it) to a PNG file.
  bool Screenshot(std::string_view path, const std::string& png_file);
  // Lets Qt handle what is pending (posted events, deferred deletions, the queue).
  void ProcessEvents();

 private:
  void CloseUnexpectedMessageBoxes();

  UiEngine* const engine_;
  std::vector<MessageBoxSeen> message_boxes_;
  int pending_answer_ = 0;
};

}  // namespace miravo
