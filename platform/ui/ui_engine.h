// The UI engine: creates, lays out and paints every window and control of the client.
// The client only describes windows (the skin builder) and reacts to their messages; the
// engine turns each description into a real widget and reports what the user does.
//
// How a window is built and how its events come back
// ----------------------------------------------------
//   UiEngine* engine = ...;                 // one per process, made on the UI thread
//   engine->SetSkinFolder(folder);          // pictures, fonts and strings.xml live there
//
//   // A top-level window ("window" row of the control-type table): the host (the program's
//   // proxy object for that window) is attached during the call.
//   engine->CreateTopLevel(kClassWindow, caption, style, ex_style, &host, x, y, w, h, parent);
//     -> host.Attach(UiEngineWindow* w)     // before CreateTopLevel returns
//   w->ApplyTemplate("<window font=... bgcolor=... image=.../>");   // its look (below)
//   // Each control of the definition, under its window's engine object:
//   engine->CreateChild(kClassButton, "OK", style, 0, &child_host, x, y, w, h, w);
//     -> child_host.Attach(UiEngineWindow* c)
//   c->SetControlId(id); c->ApplyTemplate(template_xml); c->ApplyData(data_xml);
//   c->Send(kUiSetPicture, key, (LParam)"pic.png");   // attribute-driven messages
//   w->Send(kUiInitDone, 0, 0);                       // the program's "built" message
//
// Every message of an engine window goes first to its host:
//   host.OnEngineMessage(hwnd, message, wparam, lparam, &result, 0) -> handled?
// When the host answers false, the engine does its own processing (WM_CLOSE destroys the
// window, kBmSetCheck checks a box, kUiMinSize sets the minimum size ...). The user's
// actions arrive as the familiar notifications, sent to the control's parent window:
//   button, check, radio, hyperlink press  WM_COMMAND (MakeLong(id, kBnClicked), control)
//   combo box selection                    WM_COMMAND (MakeLong(id, kCbnSelChange), control)
//   edit change                            WM_COMMAND (MakeLong(id, kEnChange), control)
//   trackbar moved / released              WM_HSCROLL (MakeLong(kTbThumbTrack|kTbEndTrack, pos), control)
//   date picked                            WM_NOTIFY (UiNotifyHeader{control, id, kDtnDateTimeChange})
//   tree item chosen / context / opened    kUiTreeNotify (1, kTreeAction*) to the tree's window
//                                          (the nearest ancestor made by CreateTopLevel)
//   list row selected                      kUiListNotify (2, row) to the list itself
//   menu item chosen                       kUiMenuCommand (MakeLong(item id, menu id)) to the
//                                          owner window of a popup menu, or to the menubar
//   picture chosen in a picture panel      kUiPictureChosen (0, index) to the panel's owner
//   size and position changes              WM_SIZE, WM_MOVE to the window itself
//   close box of a top-level window        WM_CLOSE (unhandled: the window is destroyed)
//   maximise box                           WM_SYSCOMMAND (kScMaximize): handled = refused
//   key pressed in a window or control     WM_KEYDOWN (virtual key), with Alt WM_SYSKEYDOWN
//                                          (lParam bit 29 set), to it: handled = eaten;
//                                          UiEngine::IsKeyDown tells Ctrl and Shift
// Destroying a window sends WM_DESTROY and WM_NCDESTROY (children first get theirs), then
// calls host.Detach() and deletes the widget. A host that goes away while attached calls
// SetHost(nullptr) on its engine window first.
//
// Templates (ApplyTemplate): one element whose attributes set the look, all optional:
//   font="DejaVu Sans" fontsize="12" (pixels) bold="true" color="r,g,b" bgcolor="r,g,b"
//   image="file" (background, stretched) transparent_key="r,g,b" (pixels of that colour in
//   every picture of the window are transparent; a top-level window with a keyed background
//   takes the picture's shape) hover_image="file" pressed_image="file" (buttons)
//   align="left|center|right" border="true|false"
//   width="..." height="..." (a window made with no size gets them) minwidth="..."
//   minheight="..." maxwidth="..." maxheight="..." (limits of the window's size)
//   dock="top|bottom|left|right|fill" (the window keeps to that edge of its parent,
//   after the docked siblings made before it, and follows the parent's size)
// File names are relative to the skin folder; absolute names and ".." are refused.
// Data (ApplyData): one element whose children fill the control:
//   combo box, list box   <data><item text="..." data="7"/>...</data>
//   tree                  <data><item text="..."><item text="..."/></item></data>
//   list                  <data><column text="..." width="80"/><row><cell>...</cell></row></data>
//   menu, menubar         <menu id="3"><item id="1" caption="..." disabled="true"
//                          checked="true"/><separator/><menu caption="...">...</menu></menu>
//   picture panel         <data folder="faces" cellwidth="24" cellheight="24"/>
//   hyperlink             <data url="..."/>
// Texts of items may themselves be small XML texts ("<text><font color="0,0,117">A</font>
// </text>"): the engine shows their text in the first font colour.
// Strings (GetString): "strings.xml" in the skin folder, elements <string key="...">text</string>.
//
// Threading: the engine, its windows and its controls belong to the UI thread (the thread
// that created the engine, which runs Qt's loop). Exceptions: UiEngineWindow::Post and
// UiEngineWindow::Send may be called from any thread while the window exists (a send from
// another thread waits until the UI thread handled it); for a window that may go away, use
// the window layer's PostMessage/SendMessage on Handle() instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/ui_types.h"
#include "platform/win/window_system.h"

class QWidget;

namespace miravo {

class UiEngineWindow;
class SkinWindowHost;

// ---- Engine class identifiers (the control-type table's class column) ----
inline constexpr Guid kClassWindow = MakeGuid("{2F3C1FB6-E938-495B-AD8C-2F10BBF42E87}");  // window, panel
inline constexpr Guid kClassEdit = MakeGuid("{55F23A70-906B-4DEE-B0E7-2A75B1CD2B6D}");
inline constexpr Guid kClassEditW = MakeGuid("{F5F23A7D-906B-4DEE-B0E7-2A75B1CD2B6D}");
inline constexpr Guid kClassStatic = MakeGuid("{BAAC3816-1A6E-474B-B97C-77D16C4359B7}");
inline constexpr Guid kClassButton = MakeGuid("{134F163B-CAC7-4BAD-98CC-EC87CAF1B943}");  // button, group
inline constexpr Guid kClassRadio = MakeGuid("{244F163B-CAC7-4BAD-98CC-EC87CAF1B943}");
inline constexpr Guid kClassCheck = MakeGuid("{354F163B-CAC7-4BAD-98CC-EC87CAF1B943}");
inline constexpr Guid kClassComboBox = MakeGuid("{540AC076-422C-42E1-B913-9B2B6D3956DA}");
inline constexpr Guid kClassComboBoxW = MakeGuid("{F40DE076-422C-42E1-B913-9B2B6D3956DA}");
inline constexpr Guid kClassListView = MakeGuid("{00C03D5A-0269-45A4-B046-F4D8E91E9BAF}");
inline constexpr Guid kClassDateTimePicker = MakeGuid("{83137231-2CAC-4A83-BF9E-3F7C3699A4FF}");
inline constexpr Guid kClassListBox = MakeGuid("{00C03D4A-0269-45A4-B046-F4D8E91E9BAF}");
inline constexpr Guid kClassTreeView = MakeGuid("{00C03D6A-0269-45A4-B046-F4D8E91E9BAF}");
inline constexpr Guid kClassGroupList = MakeGuid("{6085AF61-33E6-4041-ACB6-92E785A89AAA}");
inline constexpr Guid kClassRyTree = MakeGuid("{00C03D6A-0269-45A4-B086-F4D8E91E9BAF}");
inline constexpr Guid kClassRyIconList = MakeGuid("{EC254876-3F71-4CED-A6FE-0831D6F9F38E}");
inline constexpr Guid kClassRyIconList2 = MakeGuid("{3A0D46AA-A0E1-4148-90F0-DF0EBEAC37CE}");
inline constexpr Guid kClassRyList = MakeGuid("{A85FDE71-E68B-4FD3-BD09-048E58EFAD57}");
inline constexpr Guid kClassImage = MakeGuid("{64777886-AAD3-4AF2-8D97-738D0062EDA0}");
inline constexpr Guid kClassMenuBar = MakeGuid("{E35FD675-C1E8-4ECE-8366-1DB755C7EA98}");
inline constexpr Guid kClassRichView = MakeGuid("{59CD948F-5413-405B-8E5A-D47B0C2FB038}");
inline constexpr Guid kClassProgressBar = MakeGuid("{25B44A43-2135-492F-845A-0A17C0969BF0}");
inline constexpr Guid kClassRichEdit = MakeGuid("{12256F3C-48C6-48B2-9393-23A847D103C2}");
inline constexpr Guid kClassTrackbar = MakeGuid("{918166E8-6DC1-459E-8332-93C3616B9AEB}");
inline constexpr Guid kClassTooltip = MakeGuid("{B4A22DAD-86BC-4EF7-837C-282B9339705B}");
inline constexpr Guid kClassPictureDlg = MakeGuid("{6F706FE9-6F91-4641-85F7-CBDB6F2D2A85}");
inline constexpr Guid kClassMessageListBox = MakeGuid("{4D6B3952-C026-402F-923D-5B9F625F0967}");
inline constexpr Guid kClassCaptureScreen = MakeGuid("{930C991F-A0B6-4439-BD85-57E132854C10}");
inline constexpr Guid kClassRyCard = MakeGuid("{02058C77-2B57-48EA-A917-44408EE7E540}");
inline constexpr Guid kClassSplitterBar = MakeGuid("{C2B2E737-B06D-40DE-B086-83FBF9CEDFFB}");
inline constexpr Guid kClassCalendar = MakeGuid("{3EFC590A-0038-421E-AB30-4CCE5BA7C274}");
inline constexpr Guid kClassListCtrl = MakeGuid("{CA8ED61C-0C44-4FED-87C7-C1D621DC4C91}");
inline constexpr Guid kClassLinkButton = MakeGuid("{1A8FBD08-D973-43C0-8D25-02D86FE9BE64}");
inline constexpr Guid kClassBrovik2 = MakeGuid("{C3D56071-92BE-4C88-B120-8E6AA7B9EAD9}");
inline constexpr Guid kClassRyVodCtrl = MakeGuid("{198D8701-B722-4AC4-973A-38B0582944F0}");
inline constexpr Guid kClassHyperlink = MakeGuid("{1AB9977E-BD87-4D22-BA25-584EA5F18A91}");
inline constexpr Guid kClassMenu = MakeGuid("{9A1CD110-B645-44E5-AD7C-50A7D0198EE7}");

// ---- Interface identifiers (the control-type table's interface column) ----
inline constexpr Guid kIidUiEngineWindow = MakeGuid("{6FA77796-E5FD-4C17-869F-8DCEB2CE93F3}");
inline constexpr Guid kIidSkinWindowHost = MakeGuid("{D2C56DA8-D5C8-4396-8D1F-3410454DAD67}");
inline constexpr Guid kIidEdit = MakeGuid("{39FEF959-8B2E-4478-A98B-542AFAB2C50A}");
inline constexpr Guid kIidButton = MakeGuid("{A8A8C430-6D21-46A8-AB7A-10416ADBFC92}");
inline constexpr Guid kIidComboBox = MakeGuid("{C792FAAE-8669-4803-8F42-6E0B3FA00EA4}");
inline constexpr Guid kIidListBox = MakeGuid("{0BD74E4C-336E-46C1-9EB8-47413C5A6316}");
inline constexpr Guid kIidGroupList = MakeGuid("{67F4BB90-CF57-424C-9E04-FB4096E13B94}");
inline constexpr Guid kIidRyTree = MakeGuid("{67F4BF90-CF57-424C-9E04-FB4096E13B94}");
inline constexpr Guid kIidRyIconList = MakeGuid("{5E1A9527-B588-41EE-A3FB-AD7B4FADD53A}");
inline constexpr Guid kIidRyIconList2 = MakeGuid("{F4D289A5-2FDE-4319-9C5A-9FA7E3A26C79}");
inline constexpr Guid kIidRyList = MakeGuid("{320F9A4D-BDB4-47A4-A94B-2C7516D97A70}");
inline constexpr Guid kIidMenuBar = MakeGuid("{120CAA04-E314-4169-BE82-FF950BE457E3}");
inline constexpr Guid kIidRichView = MakeGuid("{94A79D33-38BB-4785-BAE3-76727A353C6C}");
inline constexpr Guid kIidProgressBar = MakeGuid("{3C3A40DE-1418-4AD5-A7A4-3D967DB445D6}");
inline constexpr Guid kIidRichEdit = MakeGuid("{D903AA39-66C2-43AA-AB73-98F3ABFC326A}");
inline constexpr Guid kIidTrackbar = MakeGuid("{D4925052-755D-407D-854A-2FEAAE7F24C3}");
inline constexpr Guid kIidTooltip = MakeGuid("{5ADC1A40-1527-4A8A-905F-77792491BF40}");
inline constexpr Guid kIidPictureDlg = MakeGuid("{C5C225E2-119A-4101-8FBA-7AC7091EF471}");
inline constexpr Guid kIidCaptureScreen = MakeGuid("{D209342D-C000-40F8-AA90-0DC936C977F7}");
inline constexpr Guid kIidRyCard = MakeGuid("{ECDE57D2-1DD8-4D3E-8ED6-9DC7B40324BD}");
inline constexpr Guid kIidSplitterBar = MakeGuid("{C2B2E737-B06D-40DE-B086-83FBF9CEDFFB}");
inline constexpr Guid kIidCalendar = MakeGuid("{E0A82653-B3E3-4E20-8833-151B9AD06638}");
inline constexpr Guid kIidListCtrl = MakeGuid("{1BBB7B9C-D264-4723-B0FB-E32341CDE715}");
inline constexpr Guid kIidLinkButton = MakeGuid("{2AEFF3A1-A6E3-4851-AE99-57ABC422CB83}");
inline constexpr Guid kIidBrovik2 = MakeGuid("{7F96F492-AD9F-4A92-89E5-F506A2B12F55}");
inline constexpr Guid kIidRyVodCtrl = MakeGuid("{1E11B959-50CA-4438-9967-95B0EB98F3DE}");
inline constexpr Guid kIidHyperlink = MakeGuid("{5ED5BA71-6DCA-45B1-9C76-8FDF9B694935}");
inline constexpr Guid kIidMenu = MakeGuid("{F439C3A2-5401-480D-BA62-22E917073569}");
// The browser a control host's content offers (BrowserControl).
inline constexpr Guid kIidBrowserControl = MakeGuid("{3B271484-E3AE-4FA2-9BF2-8C6A55E5ABDD}");

// Base of every engine object the program may hold: the window itself and each control
// interface. Objects are owned by the engine and stay valid until their window's
// WM_NCDESTROY has been delivered (drop them on WM_DESTROY at the latest).
class UiControl {
 public:
  virtual ~UiControl() = default;
  // The engine window this interface belongs to.
  virtual UiEngineWindow* Window() = 0;
};

template <class T>
T* ControlCast(UiControl* control);

// The program's side of one engine window. Implemented by the program; the engine
// borrows it from creation until Detach (or SetHost(nullptr)).
class SkinWindowHost {
 public:
  // Every message of the window, before the engine's own processing; `flag` is 0 for
  // messages the host should act on. True = handled (the engine then answers *result).
  virtual bool OnEngineMessage(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam,
                               LResult* result, int flag) = 0;
  // The engine window is gone (after WM_NCDESTROY); the host drops its pointer.
  virtual void Detach() = 0;
  // Called once during the create call with the new window; null releases it.
  virtual bool Attach(UiEngineWindow* window) = 0;

 protected:
  ~SkinWindowHost() = default;
};

// One engine window or control. Thread: UI, except Post and Send (see the file comment).
class UiEngineWindow : public UiControl {
 public:
  UiEngineWindow* Window() override { return this; }

  virtual Hwnd Handle() = 0;
  virtual void Move(int x, int y, int width, int height, bool repaint) = 0;
  virtual void SetPos(int x, int y, bool repaint) = 0;
  virtual void SetSize(int width, int height, bool repaint) = 0;
  virtual void Show(bool show) = 0;
  virtual bool IsVisible() = 0;
  virtual bool IsEnabled() = 0;
  // Replaces the host (null: messages get only the engine's processing).
  virtual void SetHost(SkinWindowHost* host) = 0;
  virtual LResult Send(uint32_t message, WParam wparam, LParam lparam) = 0;
  virtual bool Post(uint32_t message, WParam wparam, LParam lparam) = 0;
  virtual void SetControlId(uintptr_t id) = 0;
  virtual uintptr_t ControlId() = 0;
  virtual void Enable(bool enable) = 0;
  // Repaints `rect` (client coordinates; null = all); flags as the platform's redraw flags
  // (0x100 update now is honoured, the rest invalidates).
  virtual void Redraw(const UiRect* rect, uint32_t flags) = 0;
  // While locked the window and its controls are not repainted; unlocking repaints.
  virtual void LockUpdate(bool lock) = 0;
  virtual void SetFocus() = 0;
  virtual bool HasFocus() = 0;
  // Destroys the window and its controls (WM_DESTROY, WM_NCDESTROY, Detach).
  virtual void Close() = 0;
  virtual void SetFont(std::string_view face, int height) = 0;
  // The engine window this one was created under; null for a top-level window without one.
  virtual UiEngineWindow* Parent() = 0;
  // ShowWindow commands (kSw*): hide, show, minimise, maximise, restore.
  virtual void ShowCmd(int command) = 0;
  virtual bool IsMinimized() = 0;
  virtual bool IsMaximized() = 0;
  virtual void ModifyStyle(uint32_t remove, uint32_t add) = 0;
  virtual uint32_t Style() = 0;
  virtual uint32_t ExStyle() = 0;
  virtual void ModifyExStyle(uint32_t remove, uint32_t add) = 0;
  // Moves the window into the window of that handle (kNoWindow: becomes top-level).
  virtual bool SetParentWindow(Hwnd parent) = 0;
  // Raises and activates a top-level window.
  virtual void BringToFront() = 0;
  virtual int Width() = 0;
  virtual int Height() = 0;
  // In bytes of UTF-8.
  virtual int TextLength() = 0;
  // Copies at most size - 1 bytes (cut at a character boundary) and a terminator; answers
  // the bytes copied.
  virtual int GetText(char* buffer, int size) = 0;
  virtual std::string Text() = 0;
  virtual void SetText(std::string_view text, int flag = 1) = 0;
  // Centres on the parent window, or on the desktop for a top-level window.
  virtual void Center() = 0;
  virtual UiRect WindowRect() = 0;  // screen coordinates
  virtual UiRect ClientRect() = 0;  // (0, 0, width, height)
  virtual void SetClientSize(int width, int height, bool repaint) = 0;
  virtual UiPoint ClientToScreen(UiPoint point) = 0;
  virtual bool ApplyTemplate(std::string_view xml) = 0;
  virtual bool ApplyData(std::string_view xml) = 0;
  // Shows the window and runs a nested loop until EndModal; answers its code (0 when the
  // window was destroyed meanwhile). Windows of the same top-level tree stay usable,
  // others are blocked.
  virtual int RunModal() = 0;
  virtual void EndModal(int code) = 0;
  // The control interface for an identifier: this window for kIidUiEngineWindow, the
  // control's own interface for its row's identifier, null otherwise.
  virtual UiControl* QueryControl(const Guid& iid) = 0;
  // The control's own interface whatever its row says (a "treeview" row names only the
  // window interface, yet the control is a tree); null for plain windows.
  virtual UiControl* ControlInterface() = 0;
  // The widget, for the controls of a later stage that embed their own widgets.
  virtual QWidget* Widget() = 0;
};

// Typed access to a control: the object itself when it is a T, else, for an engine
// window, its control interface when that is a T; null otherwise.
//   auto* tree = ControlCast<TreeControl>(skin_window_control_interface);
template <class T>
T* ControlCast(UiControl* control) {
  if (control == nullptr) return nullptr;
  if (T* t = dynamic_cast<T*>(control)) return t;
  if (auto* window = dynamic_cast<UiEngineWindow*>(control)) {
    return dynamic_cast<T*>(window->ControlInterface());
  }
  return nullptr;
}

// ---- Control interfaces ----

class EditControl : public UiControl {
 public:
  virtual void SetLimit(int max_chars) = 0;
  virtual void SetPasswordChar(char16_t ch) = 0;  // 0: plain text
  virtual void SetReadOnly(bool read_only) = 0;
  virtual bool IsReadOnly() = 0;
};

class ButtonControl : public UiControl {
 public:
  virtual bool IsChecked() = 0;
  virtual void SetChecked(bool checked) = 0;
  // As if the user clicked: a check box toggles, a radio button is checked, and the
  // parent gets WM_COMMAND.
  virtual void Click() = 0;
};

class ComboBoxControl : public UiControl {
 public:
  virtual int AddString(std::string_view text) = 0;  // -> index
  virtual bool SetItemData(int index, uintptr_t data) = 0;
  virtual uintptr_t GetItemData(int index) = 0;  // 0 for a bad index
  virtual int GetCurSel() = 0;                   // negative when none
  virtual bool SetCurSel(int index) = 0;         // -1 clears; no notification
  virtual void ResetContent() = 0;
  virtual int Count() = 0;
  virtual std::string ItemText(int index) = 0;
};

class ListBoxControl : public UiControl {
 public:
  virtual int AddString(std::string_view text) = 0;
  virtual bool DeleteString(int index) = 0;
  virtual int GetCurSel() = 0;
  virtual bool SetCurSel(int index) = 0;
  virtual void ResetContent() = 0;
  virtual int Count() = 0;
  virtual std::string ItemText(int index) = 0;
  virtual bool SetItemData(int index, uintptr_t data) = 0;
  virtual uintptr_t GetItemData(int index) = 0;
};

// Items are opaque non-zero handles, valid until the item or the tree goes.
using TreeItem = uintptr_t;
inline constexpr TreeItem kNoTreeItem = 0;

class TreeControl : public UiControl {
 public:
  // Item callback: (item, data, reason) -> answered false by the callers so far; kept
  // and called when an item's children are first shown (reason 1).
  using ItemCallback = std::function<bool(TreeItem item, uintptr_t data, int reason)>;
  // `text` is plain or a small XML text (see the file comment); `insert_value` is kept
  // with the item (2 shows it as a folder).
  virtual TreeItem InsertItem(TreeItem parent, std::string_view text, int insert_value) = 0;
  virtual bool DeleteItem(TreeItem item) = 0;  // with its children
  virtual void DeleteAll() = 0;
  virtual bool SetItemData(TreeItem item, uintptr_t data) = 0;
  virtual uintptr_t GetItemData(TreeItem item) = 0;
  virtual TreeItem GetSelection() = 0;
  virtual bool Select(TreeItem item) = 0;
  // 1 expand, 2 collapse, 3 toggle.
  virtual bool Expand(TreeItem item, int code) = 0;
  virtual bool IsExpanded(TreeItem item) = 0;
  virtual TreeItem FirstItem() = 0;  // first top-level item, kNoTreeItem when empty
  virtual TreeItem ChildItem(TreeItem item) = 0;
  virtual TreeItem NextItem(TreeItem item) = 0;
  virtual std::string ItemText(TreeItem item) = 0;  // the shown text
  virtual int Count() = 0;
  virtual void SetItemCallback(ItemCallback callback) = 0;
  virtual void SetIconFolder(std::string_view folder) = 0;
};

class ListControl : public UiControl {
 public:
  virtual bool SetItemText(int row, int column, std::string_view text) = 0;
  virtual bool SetColumnWidth(int column, int width) = 0;
  virtual bool SetItemData(int row, uintptr_t data) = 0;
  virtual uintptr_t GetItemData(int row) = 0;
  // Inserts a row before `row` (at the end when past it) whose first cell is `text`;
  // -> the new row's index, -1 on failure.
  virtual int InsertItem(int row, int image, std::string_view text, int flags) = 0;
  virtual int InsertColumn(std::string_view header, int column, int width, int format,
                           int flags) = 0;
  virtual int GetItemCount() = 0;
  virtual void DeleteAllItems() = 0;
  virtual bool DeleteItem(int row) = 0;
  virtual void SetImageFolder(std::string_view folder) = 0;
  virtual int GetSelectedRow() = 0;  // negative when none
  virtual bool SelectRow(int row) = 0;
  virtual int AddRow() = 0;          // an empty row at the end -> its index
  virtual std::string ItemText(int row, int column) = 0;
  virtual int ColumnCount() = 0;
};

class TrackbarControl : public UiControl {
 public:
  virtual void SetRange(int min, int max) = 0;
  virtual int Min() = 0;
  virtual int Max() = 0;
  virtual void SetPos(int pos) = 0;  // no notification
  virtual int Pos() = 0;
  virtual void SetPageSize(int page) = 0;
  virtual void SetLineSize(int step) = 0;
  virtual bool IsDragging() = 0;
};

class ProgressControl : public UiControl {
 public:
  virtual void SetRange(int min, int max) = 0;
  virtual void SetPos(int pos) = 0;
  virtual int Pos() = 0;
};

// What one transcript append may hold: a longer text is refused (bytes; a message the
// server relays has a 15-bit length), and so is one that nests deeper (elements,
// the outermost counted) or has a document type: the view reads what it is given, it
// never expands entities.
inline constexpr size_t kMaxTranscriptAppendBytes = 65535;
inline constexpr int kMaxTranscriptDepth = 32;

// The rich transcript ("richview"): paragraphs appended from "message" XML texts.
class TranscriptView : public UiControl {
 public:
  // Appends every "message" element of the text as a paragraph; false, with nothing
  // added, when it is not XML or passes the bounds above.
  virtual bool AppendXml(std::string_view xml) = 0;
  // Puts every "message" element of the text, each as a paragraph of its own, above the
  // last `paragraphs_below` paragraphs (above everything when there are not that many; 0:
  // AppendXml); the bounds and the answer of AppendXml. What is in sight stays in sight; a
  // view at its end stays at its end.
  virtual bool InsertXml(std::string_view xml, size_t paragraphs_below) = 0;
  // Paragraphs shown (0 when empty).
  virtual size_t ParagraphCount() = 0;
  virtual void SetFaceFolder(std::string_view folder) = 0;
  virtual void SetOptions(int a, int b) = 0;
  virtual void SetOwnerWindow(Hwnd owner) = 0;
  virtual void Clear() = 0;
  virtual void ScrollToEnd() = 0;
  virtual std::string PlainText() = 0;
};

// The rich input ("richedit").
class MessageInput : public UiControl {
 public:
  virtual void ShowFontDialog() = 0;
  virtual void SetFaceFolder(std::string_view folder) = 0;
  virtual void InsertFace(int index) = 0;
  // The content as one "message" element (text runs as object type "text" with a "font"
  // child carrying "color" r,g,b; faces as object type "face" with "index"). False when
  // empty or when the XML would not fit in `capacity` bytes (terminator counted).
  virtual bool GetXml(std::string* out, size_t capacity) = 0;
  virtual void Clear() = 0;
  virtual void SetPictureFolder(std::string_view folder) = 0;
};

// The picture panel ("picturedlg"): a grid of the pictures of a folder (sorted by name,
// numbered from 0), shown as a popup; a click sends kUiPictureChosen to the owner and
// hides the panel.
class PicturePanel : public UiControl {
 public:
  virtual bool LoadFolder(std::string_view folder) = 0;
  virtual void SetCellSize(int width, int height) = 0;
  virtual void SetSelected(int index) = 0;
  virtual void PopupAt(Hwnd owner, int x, int y, int width, int height) = 0;
  virtual int PictureCount() = 0;
};

// A popup menu (class kClassMenu) or a menubar.
class MenuControl : public UiControl {
 public:
  // Pops the menu up at screen (x, y); the choice goes to `owner` as kUiMenuCommand.
  // Returns at once (the menu closes on a choice or a click outside).
  virtual void Popup(Hwnd owner, int x, int y) = 0;
  virtual bool EnableItem(bool enable, int item_id, int flags) = 0;
  virtual bool CheckItem(bool check, int item_id) = 0;
  virtual bool IsItemEnabled(int item_id) = 0;
  virtual int ItemCount() = 0;  // items with an id, at every depth
  virtual void Close() = 0;
};

class TooltipControl : public UiControl {
 public:
  // `text` shown over `tool`; with `ask_when_shown`, the tool window's own text is shown.
  virtual bool AddTool(Hwnd tool, std::string_view text, bool ask_when_shown) = 0;
  virtual bool RemoveTool(Hwnd tool) = 0;
  virtual std::optional<std::string> ToolText(Hwnd tool) = 0;
};

class DateTimeControl : public UiControl {
 public:
  virtual UiSystemTime Get() = 0;
  virtual bool Set(const UiSystemTime& time) = 0;
};

class SplitterControl : public UiControl {
 public:
  virtual void SetRange(int low, int high) = 0;
  virtual void SetHorizontal(bool horizontal) = 0;
  virtual int Pos() = 0;
};

class PictureControl : public UiControl {
 public:
  // File relative to the skin folder; `key` as 0x00BBGGRR or kNoColor.
  virtual bool SetPicture(std::string_view file, UiColor key) = 0;
  virtual bool HasPicture() = 0;
};

// A container whose content a component fills (the browser panel, the player host).
class ControlHost : public UiControl {
 public:
  // The widget to put content into; content fills it.
  virtual QWidget* ContentArea() = 0;
  // An interface the content offers, answered by QueryControl for `iid`; borrowed until
  // replaced or the window goes.
  virtual void SetContentInterface(const Guid& iid, UiControl* control) = 0;
};

// Browser operations a content of a ControlHost may offer.
class BrowserControl : public UiControl {
 public:
  virtual bool Navigate(std::string_view url) = 0;
  virtual void GoBack() = 0;
  virtual void GoForward() = 0;
  virtual void Stop() = 0;
  virtual void Refresh() = 0;
};

// The engine object. Thread: UI.
class UiEngine {
 public:
  virtual ~UiEngine() = default;

  // Creates a control under `parent`; the host is attached before this returns. False
  // for an unknown class, a missing parent or when the window layer refuses a handle.
  virtual bool CreateChild(const Guid& class_id, std::string_view caption, uint32_t style,
                           uint32_t ex_style, SkinWindowHost* host, int x, int y, int width,
                           int height, UiEngineWindow* parent) = 0;
  // A top-level window, owned by (shown over) the window of `parent` when given; a window
  // of kWsChild style is placed inside that window instead.
  virtual bool CreateTopLevel(const Guid& class_id, std::string_view caption, uint32_t style,
                              uint32_t ex_style, SkinWindowHost* host, int x, int y, int width,
                              int height, Hwnd parent) = 0;
  // Pictures, templates' files and "strings.xml" are looked up here.
  virtual void SetSkinFolder(std::string_view folder) = 0;
  virtual std::string SkinFolder() = 0;
  virtual void SetNamedValue(std::string_view name, uintptr_t value) = 0;
  virtual bool GetNamedValue(std::string_view name, uintptr_t* value) = 0;
  // The string of `key`, cut to max_bytes - 1 bytes at a character boundary; false when
  // the key is unknown.
  virtual bool GetString(std::string_view key, std::string* out, size_t max_bytes) = 0;
  virtual void SetString(std::string_view key, std::string_view text) = 0;

  // The engine window of a handle; null when the handle is not one of the engine's.
  virtual UiEngineWindow* FromHandle(Hwnd hwnd) = 0;
  virtual UiRect DesktopRect() = 0;
  virtual UiPoint CursorPos() = 0;
  // Whether a modifier key (kVkControl, kVkShift, kVkMenu) is down now.
  virtual bool IsKeyDown(uint32_t virtual_key) = 0;
  // A modal message box owned by `owner` (kNoWindow: none); `caption` null for no
  // caption. Answers kIdOk, kIdCancel, kIdYes or kIdNo.
  virtual int MessageBox(Hwnd owner, std::string_view text,
                         std::optional<std::string_view> caption, uint32_t flags) = 0;
  // Runs the UI thread's loop (Qt's) until WM_QUIT arrives in the window layer's queue;
  // answers its exit code.
  virtual int RunMessageLoop() = 0;
  virtual WindowSystem* windows() = 0;
};

// The engine on Qt Widgets, for the calling thread, pumping that thread's queue of
// `windows` (borrowed; must outlive the engine). A QApplication must exist. Null when
// the thread's queue cannot be hooked.
std::unique_ptr<UiEngine> CreateUiEngine(WindowSystem* windows);

}  // namespace miravo
