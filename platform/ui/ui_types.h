// Value types shared by the UI engine and its callers: class and interface identifiers
// (base/guid.h), rectangles, the window messages and styles the engine understands, and the small
// records that travel in lParam (notify header, system time).
//
// Threading: plain values; any.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/guid.h"
#include "platform/win/window_system.h"

namespace miravo {

struct UiRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  friend bool operator==(const UiRect&, const UiRect&) = default;
};

struct UiPoint {
  int x = 0;
  int y = 0;
};

// Colours are 0x00BBGGRR (red in the low byte); kNoColor means "not given".
using UiColor = uint32_t;
inline constexpr UiColor kNoColor = 0xFFFFFFFF;
inline constexpr UiColor MakeColor(int r, int g, int b) {
  return static_cast<UiColor>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}

inline constexpr uint16_t LowWord(uintptr_t v) { return static_cast<uint16_t>(v & 0xFFFF); }
inline constexpr uint16_t HighWord(uintptr_t v) { return static_cast<uint16_t>((v >> 16) & 0xFFFF); }
inline constexpr uintptr_t MakeLong(uint16_t low, uint16_t high) {
  return static_cast<uintptr_t>(low) | (static_cast<uintptr_t>(high) << 16);
}

// ---- Window messages the engine sends and answers ----
// wire format: do not renumber (the program and the skin's scripts use these numbers)
inline constexpr uint32_t kWmMove = 0x0003;
inline constexpr uint32_t kWmSize = 0x0005;          // lParam = MakeLong(client w, client h)
inline constexpr uint32_t kWmActivate = 0x0006;
inline constexpr uint32_t kWmSetText = 0x000C;       // lParam = const char* (UTF-8)
inline constexpr uint32_t kWmGetText = 0x000D;       // wParam = size, lParam = char*
inline constexpr uint32_t kWmGetTextLength = 0x000E;
inline constexpr uint32_t kWmShowWindow = 0x0018;    // wParam = 1 shown, 0 hidden
inline constexpr uint32_t kWmNotify = 0x004E;        // lParam = const UiNotifyHeader*
inline constexpr uint32_t kWmContextMenu = 0x007B;
inline constexpr uint32_t kWmNcLButtonDblClk = 0x00A3;
inline constexpr uint32_t kWmKeyDown = 0x0100;       // wParam = virtual key (kVk*)
inline constexpr uint32_t kWmChar = 0x0102;
inline constexpr uint32_t kWmSysKeyDown = 0x0104;    // a key with Alt down
inline constexpr uint32_t kWmSysCommand = 0x0112;
inline constexpr uint32_t kWmHScroll = 0x0114;       // wParam = MakeLong(code, pos), lParam = control
inline constexpr uint32_t kWmVScroll = 0x0115;
inline constexpr uint32_t kWmLButtonDown = 0x0201;
inline constexpr uint32_t kWmLButtonUp = 0x0202;
inline constexpr uint32_t kWmLButtonDblClk = 0x0203;
inline constexpr uint32_t kWmRButtonUp = 0x0205;
// Edit control messages.
inline constexpr uint32_t kEmLimitText = 0x00C5;     // wParam = max characters (0: no limit)
inline constexpr uint32_t kEmSetPasswordChar = 0x00CC;  // wParam = UTF-16 code, 0 = plain
inline constexpr uint32_t kEmSetReadOnly = 0x00CF;   // wParam = flag
// Button messages (check, radio).
inline constexpr uint32_t kBmGetCheck = 0x00F0;      // -> 1 checked, 0 not
inline constexpr uint32_t kBmSetCheck = 0x00F1;      // wParam = 1 checked, 0 not
inline constexpr uint32_t kBmClick = 0x00F5;
// Combo box messages.
inline constexpr uint32_t kCbGetCurSel = 0x0147;
inline constexpr uint32_t kCbSetCurSel = 0x014E;
inline constexpr uint32_t kCbSetDroppedWidth = 0x0160;  // wParam = width, lParam = list height
// Trackbar messages.
inline constexpr uint32_t kTbmGetPos = 0x0400;
inline constexpr uint32_t kTbmSetPos = 0x0405;       // lParam = position
inline constexpr uint32_t kTbmSetRangeMin = 0x0407;  // lParam = minimum
inline constexpr uint32_t kTbmSetRangeMax = 0x0408;  // lParam = maximum
inline constexpr uint32_t kTbmSetPageSize = 0x0415;  // lParam = page
// Date-time picker.
inline constexpr uint32_t kDtmGetSystemTime = 0x1001;  // lParam = UiSystemTime*; -> 0 valid
inline constexpr uint32_t kDtmSetSystemTime = 0x1002;  // lParam = const UiSystemTime*

// Notification codes.
// WM_COMMAND: wParam = MakeLong(control id, code), lParam = the control's handle; sent to
// the control's parent window.
inline constexpr uint16_t kBnClicked = 0;
inline constexpr uint16_t kCbnSelChange = 1;
inline constexpr uint16_t kEnChange = 0x0300;
// WM_NOTIFY codes.
inline constexpr int32_t kDtnDateTimeChange = -759;
inline constexpr int32_t kMcnSelChange = -749;
// WM_HSCROLL codes of a trackbar.
inline constexpr uint16_t kTbThumbPosition = 4;
inline constexpr uint16_t kTbThumbTrack = 5;
inline constexpr uint16_t kTbEndTrack = 8;
// WM_SYSCOMMAND.
inline constexpr uint32_t kScMaximize = 0xF030;

// Virtual keys in WM_KEYDOWN.
inline constexpr uint32_t kVkReturn = 0x0D;
inline constexpr uint32_t kVkEscape = 0x1B;
inline constexpr uint32_t kVkShift = 0x10;
inline constexpr uint32_t kVkControl = 0x11;
inline constexpr uint32_t kVkMenu = 0x12;  // Alt

// The engine's private messages (what they carry is told at each).
inline constexpr uint32_t kUiInitDone = 0x0C01;      // program -> window: built; runs "oninit"
inline constexpr uint32_t kUiGetName = 0x0C07;       // engine -> host: (char* buffer, size)
inline constexpr uint32_t kUiGetHost = 0x0C08;       // -> the host's primary object
inline constexpr uint32_t kUiClick = 0x0C09;         // to a control: click (runs "onclick")
inline constexpr uint32_t kUiMenuCommand = 0x0C0D;   // engine -> host: MakeLong(item, menu)
inline constexpr uint32_t kUiMinSize = 0x0C16;       // (width, height); 0 = not given
inline constexpr uint32_t kUiMaxSize = 0x0C17;
inline constexpr uint32_t kUiSetPicture = 0x0C18;    // (colour key or -1, const char* file)
inline constexpr uint32_t kUiTextColor = 0x0C1A;     // (colour, 0 text / 1 shadow)
inline constexpr uint32_t kUiSplitterRange = 0x0C21; // (low, high)
inline constexpr uint32_t kUiSplitterOrient = 0x0C22;  // (1 horizontal, 0 vertical)
inline constexpr uint32_t kUiTreeNotify = 0x0D0A;    // tree -> its window: (1, action)
inline constexpr uint32_t kUiPictureChosen = 0x0D22; // picture panel -> owner: lParam = index
inline constexpr uint32_t kUiListNotify = 0x0D31;    // list -> itself: (2, row) on selection

// Tree notification actions (lParam of kUiTreeNotify).
inline constexpr LParam kTreeActionChosen = 1;
inline constexpr LParam kTreeActionContextMenu = 2;
inline constexpr LParam kTreeActionOpened = 3;

// ShowWindow commands for UiEngineWindow::ShowCmd.
inline constexpr int kSwHide = 0;
inline constexpr int kSwShowNormal = 1;
inline constexpr int kSwShowMinimized = 2;
inline constexpr int kSwMaximize = 3;
// Shown, and the window the user works in stays the active one (the window system is told
// not to activate this one, now or when it is shown again).
inline constexpr int kSwShowNoActivate = 4;
inline constexpr int kSwShow = 5;
inline constexpr int kSwMinimize = 6;
inline constexpr int kSwRestore = 9;

// Window styles the engine acts on (the rest are kept and reported back unchanged).
inline constexpr uint32_t kWsPopup = 0x80000000;
inline constexpr uint32_t kWsChild = 0x40000000;
inline constexpr uint32_t kWsMinimize = 0x20000000;
inline constexpr uint32_t kWsVisible = 0x10000000;
inline constexpr uint32_t kWsDisabled = 0x08000000;
inline constexpr uint32_t kWsMaximize = 0x01000000;
inline constexpr uint32_t kWsCaption = 0x00C00000;
inline constexpr uint32_t kWsBorder = 0x00800000;
inline constexpr uint32_t kWsVScroll = 0x00200000;
inline constexpr uint32_t kWsHScroll = 0x00100000;
inline constexpr uint32_t kWsSysMenu = 0x00080000;
inline constexpr uint32_t kWsThickFrame = 0x00040000;
inline constexpr uint32_t kWsMinimizeBox = 0x00020000;
inline constexpr uint32_t kWsMaximizeBox = 0x00010000;
inline constexpr uint32_t kEsMultiline = 0x0004;
inline constexpr uint32_t kEsPassword = 0x0020;
inline constexpr uint32_t kEsReadOnly = 0x0800;
inline constexpr uint32_t kEsNumber = 0x2000;
inline constexpr uint32_t kCbsDropDownList = 0x0003;
inline constexpr uint32_t kWsExTopmost = 0x00000008;
inline constexpr uint32_t kWsExToolWindow = 0x00000080;

// What WM_NOTIFY points to (valid during the send only).
struct UiNotifyHeader {
  Hwnd from = kNoWindow;
  uintptr_t id = 0;
  int32_t code = 0;
};

// Calendar time as the date controls take and give it (same fields and order as the
// platform's SYSTEMTIME).
struct UiSystemTime {
  uint16_t year = 0;
  uint16_t month = 0;
  uint16_t day_of_week = 0;
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t milliseconds = 0;
};

// Message box flags and answers.
inline constexpr uint32_t kMbOk = 0x0;
inline constexpr uint32_t kMbOkCancel = 0x1;
inline constexpr uint32_t kMbYesNo = 0x4;
inline constexpr uint32_t kMbIconInformation = 0x40;
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

}  // namespace miravo
