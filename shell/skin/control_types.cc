/*
 * Turns the tag names of a skin into the engine class and interface id of the control to make. The
 * rows are constant and live as long as the program. Find searches them from the top and returns a
 * pointer into the table, while Rows hands out the table itself. Tags may share a class and differ
 * in the rest: "button" and "group" both use kClassButton.
 */
#include "shell/skin/control_types.h"

#include <cctype>

namespace miravo {
namespace {

// wire format: do not renumber (skins name these tags; the engine knows these classes)
constexpr ControlTypeRow kRowTable[ControlTypeTable::kRows] = {
    {"window", kClassWindow, kIidUiEngineWindow, 0x06CC0000, 0},
    {"panel", kClassWindow, kIidUiEngineWindow, 0x56800000, 0},
    {"edit", kClassEdit, kIidEdit, 0x54010080, 0x20000},
    {"editw", kClassEditW, kIidEdit, 0x54010080, 0x20000},
    {"static", kClassStatic, kIidUiEngineWindow, 0x54000040, 0},
    {"button", kClassButton, kIidButton, 0x54010000, 0},
    {"radio", kClassRadio, kIidButton, 0x54010009, 0},
    {"check", kClassCheck, kIidButton, 0x54010003, 0},
    {"combobox", kClassComboBox, kIidComboBox, 0x54810002, 0},
    {"comboboxw", kClassComboBoxW, kIidComboBox, 0x54810002, 0},
    {"group", kClassButton, kIidUiEngineWindow, 0x56000007, 0x20},
    {"listview", kClassListView, kIidUiEngineWindow, 0x54000001, 0},
    {"datetimepicker", kClassDateTimePicker, kIidUiEngineWindow, 0x54000000, 0},
    {"listbox", kClassListBox, kIidListBox, 0x54000000, 0},
    {"treeview", kClassTreeView, kIidUiEngineWindow, 0x54800000, 0},
    {"grouplist", kClassGroupList, kIidGroupList, 0x54800000, 0},
    {"rytree", kClassRyTree, kIidRyTree, 0x54800000, 0},
    {"ryiconlist", kClassRyIconList, kIidRyIconList, 0x54800000, 0},
    {"ryiconlist2", kClassRyIconList2, kIidRyIconList2, 0x54800000, 0},
    {"rylist", kClassRyList, kIidRyList, 0x54800000, 0},
    {"image", kClassImage, kIidUiEngineWindow, 0x54000000, 0},
    {"menubar", kClassMenuBar, kIidMenuBar, 0x54000000, 0},
    {"richview", kClassRichView, kIidRichView, 0x54010000, 0x20000},
    {"progressbar", kClassProgressBar, kIidProgressBar, 0x54000000, 0x20000},
    {"richedit", kClassRichEdit, kIidRichEdit, 0x54010000, 0x20000},
    {"trackbar", kClassTrackbar, kIidTrackbar, 0x54000000, 0x20000},
    {"tooltip", kClassTooltip, kIidTooltip, 0x80800000, 0x8},
    {"picturedlg", kClassPictureDlg, kIidPictureDlg, 0x94800000, 0x8},
    {"messagelistbox", kClassMessageListBox, kIidUiEngineWindow, 0x50000000, 0},
    {"capturescreen", kClassCaptureScreen, kIidCaptureScreen, 0x84000000, 0x88},
    {"rycard", kClassRyCard, kIidRyCard, 0x54000000, 0},
    {"spliterbar", kClassSplitterBar, kIidSplitterBar, 0x54040000, 0},
    {"calendarctrl", kClassCalendar, kIidCalendar, 0x50800000, 0},
    {"listctrl", kClassListCtrl, kIidListCtrl, 0x54800000, 0},
    {"linkbutton", kClassLinkButton, kIidLinkButton, 0x54800000, 0},
    {"brovik2", kClassBrovik2, kIidBrovik2, 0x54810000, 0},
    {"ryvodctrl", kClassRyVodCtrl, kIidRyVodCtrl, 0x54810000, 0},
    {"hyperlink", kClassHyperlink, kIidHyperlink, 0x54000040, 0},
};

// Comparing the lengths first lets one index serve both texts, and settles pairs such as "edit"
// and "editw" at once. "EDIT" and "edit" are equal.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, which a plain char can hold
    // for bytes above 127, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// The pointer refers to the table's own row, so it stays valid and must not be freed. This relies
// on the loop taking each row by reference.
const ControlTypeRow* ControlTypeTable::Find(std::string_view tag) {
  for (const ControlTypeRow& row : kRowTable) {
    if (EqualIgnoringCase(row.tag, tag)) return &row;
  }
  // An unknown tag is an ordinary result, so callers must check for null.
  return nullptr;
}

// Returning a reference to the array keeps the row count in the type, so callers can loop over it
// directly. When a row is added kRows must grow too: with too many rows the table does not
// compile, and with too few it ends in zeroed ones.
const ControlTypeRow (&ControlTypeTable::Rows())[ControlTypeTable::kRows] { return kRowTable; }

}  // namespace miravo
