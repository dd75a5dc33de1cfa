/*
 * Runs the client's top-level window: it swaps the login and working panels, passes panel sizes on
 * to the two dialogs, and hides or restores the client on a hot key. Requests made through the bus
 * interface are posted to the window and return as kWmWork, where OnMessage hands them to the
 * Do... methods. The dialogs, the tray icon and the hot key need the window, so they are set up in
 * OnCreated and not in the constructor. fixed_size_ links the face switch to the messages that
 * would maximize the window, and a context flag remembers that the client was hidden by the key.
 */
#include "shell/windows/main_frame.h"
#include "shell/windows/shell_windows.h"

#include <memory>

#include "core/store/local_store.h"
#include "core/util/paths.h"
#include "core/xml/xml_element.h"
#include "shell/skin/script_host.h"

namespace miravo {

namespace {

// Work codes travel in the wparam of kWmWork and a 0 or 1 in its lparam; the posting methods and
// OnMessage must agree on both.
constexpr uintptr_t kCodeSwitchMode = 1;
constexpr uintptr_t kCodeFixedSize = 2;
constexpr uint32_t kRedrawAll = 0x505;
constexpr uint32_t kEngineNoOp = 0x0D36;
// The boss key: Ctrl+Alt+X under this id of the main window.
constexpr int32_t kBossKeyId = 1;
constexpr uint32_t kBossKey = 'X';

LoginDialog::Deps LoginDeps(const MainFrame::Deps& d) {
  LoginDialog::Deps out;
  out.clock = d.clock;
  out.context = d.context;
  out.shell = d.shell;
  out.install_folder = d.install_folder;
  return out;
}

WorkingDialog::Deps WorkingDeps(const MainFrame::Deps& d) {
  WorkingDialog::Deps out;
  out.clock = d.clock;
  out.context = d.context;
  out.shell = d.shell;
  out.browsers = d.browsers;
  return out;
}

}  // namespace

// Both dialogs exist from here on but have no window until OnCreated, so code that touches their
// window() has to check for null first.
MainFrame::MainFrame(std::string skin_name, Deps deps)
    : SkinView(std::move(skin_name)),
      TrayIcon(deps.tray),
      context_(deps.context != nullptr ? deps.context : ClientContext::Process()),
      icon_file_(deps.icon_file),
      hot_keys_(deps.hot_keys),
      login_("login_dlg", LoginDeps(deps)),
      working_("working_dlg", WorkingDeps(deps)) {}

MainFrame::~MainFrame() { Detach(); }

// The cast picks the MainFrameApi part of an object with several bases. Its address can differ
// from that of the object, and a void* result cannot be adjusted afterwards.
bool MainFrame::QueryIf(const InterfaceId* id, void** out) {
  return AnswerOwnId(kMainFrameId, static_cast<MainFrameApi*>(this), id, out);
}

bool MainFrame::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  return ListOwnId(kMainFrameId, ids, count);
}

// Folds every nonzero mode into 1, so mode 2 also means the working face. The result of Post is
// dropped: a request that cannot be posted is lost without a sign to the caller.
void MainFrame::SwitchMode(uint8_t mode) { (void)target_.Post(kCodeSwitchMode, mode != 0 ? 1 : 0); }

void MainFrame::SetFixedSize(bool fixed) { (void)target_.Post(kCodeFixedSize, fixed ? 1 : 0); }

Hwnd MainFrame::MainHwnd() { return window() != nullptr ? window()->Hwnd() : kNoWindow; }

UiEngineWindow* MainFrame::Engine() { return window() != nullptr ? window()->engine_window() : nullptr; }

LResult MainFrame::OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) {
  *handled = false;
  if (window() != nullptr && control == window()) {
    if (target_.Follow(window(), message, handled)) {
      OnCreated();
      return 0;
    }
    switch (message) {
      case kWmWork:
        if (wparam == kCodeSwitchMode) DoSwitchMode(lparam != 0);
        if (wparam == kCodeFixedSize) DoSetFixedSize(lparam != 0);
        *handled = true;
        return 0;
      // A recorded window means that Register succeeded, which also proves hot_keys_ is not null;
      // that is why the pointer is not tested here.
      case kWmDestroy:
        if (hot_key_window_ != kNoWindow) (void)hot_keys_->Unregister(hot_key_window_, kBossKeyId);
        hot_key_window_ = kNoWindow;
        return 0;
      // Marked as handled because the system's default answer to a close request destroys the
      // window.
      case kWmClose:
        *handled = true;
        window()->Show(false);
        return 0;
      case kWmTimer:
        *handled = true;
        return 0;
      case kWmTrayCallback:
        OnCallbackMessage(message, wparam, lparam);
        *handled = true;
        return 0;
      case kWmHotKey:
        OnBossKey();
        *handled = true;
        return 0;
      case kWmSysCommand:
        if (wparam == kScMaximize && fixed_size_) *handled = true;
        return 0;
      // A double click on the caption is another way to maximize, so it is swallowed under the
      // same condition as the system command.
      case kWmNcLButtonDblClk:
        if (fixed_size_) *handled = true;
        return 0;
      case kEngineNoOp:
        *handled = true;
        return 0;
      default:
        break;
    }
  }
  // Sizes of child controls arrive here too, which is how the panels reach OnSize. The low word is
  // the width and the next one the height: 0x00CA0150 gives 336 x 202.
  if (message == kWmSize && control != nullptr) {
    OnSize(control, static_cast<int>(lparam & 0xFFFF), static_cast<int>((lparam >> 16) & 0xFFFF));
  }
  return 0;
}

void MainFrame::OnCreated() {
  // The login face opens in the middle of the screen, not at its corner.
  if (UiEngineWindow* w = Engine()) w->Center();
  // Each dialog joins the bus before its window is built, so that it is already attached while its
  // controls are being created. Both stay shown inside their panels; which face is visible depends
  // on the panels alone.
  login_.AttachTo(Bus());
  if (login_.BuildWindow(ControlHwnd("login_panel"), "window") && login_.window() != nullptr) {
    login_.window()->Show(true);
  }
  working_.AttachTo(Bus());
  if (working_.BuildWindow(ControlHwnd("working_panel"), "window") && working_.window() != nullptr) {
    working_.window()->Show(true);
  }
  (void)Add(window()->Hwnd());
  (void)SetIcon(icon_file_);
  (void)SetTip(kProductCaption);
  // Registered whatever the "hotkey" setting says (it is read at every press); a key that
  // another program holds leaves the client without a boss key, silently.
  if (hot_keys_ != nullptr && hot_keys_->Register(window()->Hwnd(), kBossKeyId, kModControl | kModAlt, kBossKey)) {
    hot_key_window_ = window()->Hwnd();
  }
}

void MainFrame::OnSize(SkinWindow* control, int width, int height) {
  if (control->Name() == "login_panel" && login_.window() != nullptr) login_.window()->Move(0, 0, width, height, true);
  if (control->Name() == "working_panel" && working_.window() != nullptr) {
    working_.window()->Move(0, 0, width, height, true);
  }
}

void MainFrame::DoSwitchMode(bool working) {
  UiEngineWindow* w = Engine();
  if (w == nullptr) return;
  SkinWindow* login_panel = FindControl("login_panel");
  SkinWindow* working_panel = FindControl("working_panel");
  if (login_panel != nullptr) login_panel->Show(!working);
  if (working_panel != nullptr) working_panel->Show(working);
  // The window returns to its normal state first, so that the size set below applies to an
  // ordinary window and not to a maximized or minimized one.
  if (w->IsMaximized()) w->ShowCmd(kSwRestore);
  if (w->IsMinimized()) w->ShowCmd(kSwRestore);
  if (working) {
    w->ModifyStyle(0, kWsVisible | kWsThickFrame | kWsMaximizeBox);
    fixed_size_ = false;
    UiEngine* ui = ShellUi();
    // On a 1920 x 1080 desktop this gives left (1920 - 892) / 2 = 514 and top (1080 - 665) / 2 =
    // 207. Without an engine the fallback rectangle has the size of the face, so both become 0.
    const UiRect desk = ui != nullptr ? ui->DesktopRect() : UiRect{0, 0, kWorkingFaceWidth, kWorkingFaceHeight};
    const int left = ((desk.right - desk.left) - kWorkingFaceWidth) / 2;
    const int top = ((desk.bottom - desk.top) - kWorkingFaceHeight) / 2;
    w->Move(left, top, kWorkingFaceWidth, kWorkingFaceHeight, true);
  } else {
    w->SetClientSize(kLoginFaceWidth, kLoginFaceHeight, true);
    fixed_size_ = true;
    w->ModifyStyle(kWsThickFrame | kWsMaximizeBox, kWsVisible);
    // Back in the middle of the screen, as at start (not at the working face's corner),
    // with nothing of the last session's password left unless it is remembered.
    w->Center();
    // exchange reads the mark and clears it in one step, so one lost connection is announced on
    // one return to the login face only.
    login_.ReturnToLoginFace(context_->session.ended_by_silence.exchange(false));
    // The session's channel ends with it, also when no logout ended the session.
    if (ViewManagerShellApi* view = FindViewManager(*this)) view->EndChannel();
  }
  w->Redraw(nullptr, kRedrawAll);
}

// Changes only the maximize box and the flag; the thick frame is left to DoSwitchMode. The flag is
// stored even when there is no window, and the redraw is saved when nothing changed.
void MainFrame::DoSetFixedSize(bool fixed) {
  UiEngineWindow* w = Engine();
  const bool changed = fixed != fixed_size_;
  fixed_size_ = fixed;
  if (w == nullptr) return;
  if (fixed) {
    w->ModifyStyle(kWsMaximizeBox, kWsVisible);
  } else {
    w->ModifyStyle(0, kWsVisible | kWsMaximizeBox);
  }
  if (changed) w->Redraw(nullptr, kRedrawAll);
}

void MainFrame::OnBossKey() {
  std::unique_ptr<XmlElement> root = XmlElement::FromText(LocalStore::ReadSection("hotkey"));
  // Anything but the exact value "true" turns the key off, a missing attribute included.
  if (root == nullptr || root->ChildByName("hotkey")->Attribute("enabled").ValueOrEmpty() != "true") return;
  // Tested before the flag is touched; otherwise the flag could say hidden while no window was
  // hidden.
  if (window() == nullptr) return;
  if (context_->flags.Has(kFlagHiddenByHotKey)) {
    context_->flags.Clear(kFlagHiddenByHotKey);
    (void)Add(window()->Hwnd());
    (void)SetIcon(icon_file_);
    (void)SetTip(kProductCaption);
    window()->Show(true);
    // A playing floating player comes back with the client, unless it lives in the
    // working face (player mode).
    if (PlayingFrame() != nullptr && !context_->flags.Has(kFlagPlayerMode)) PlayingFrame()->Show(true);
  } else {
    context_->flags.Set(kFlagHiddenByHotKey);
    (void)SetIcon("");
    (void)Add(kNoWindow);
    window()->Show(false);
    // Nothing of the client stays on screen: a playing floating player hides too.
    if (PlayerWapWindowApi* frame = PlayingFrame()) frame->Show(false);
  }
}

PlayerWapWindowApi* MainFrame::PlayingFrame() {
  PlayerWindowApi* player = FindPlayerWindow(*this);
  PlayerWapWindowApi* frame = FindPlayerFrame(*this);
  return player != nullptr && frame != nullptr && player->IsPlaying() ? frame : nullptr;
}

int MainFrame::OnRButtonUp() {
  if (WorkingDialogShellApi* working = FindWorkingDialog(*this)) working->ShowTrayMenu();
  return 0;
}

int MainFrame::OnLButtonDblClk() {
  BringWindowBack(Engine());
  return 0;
}

}  // namespace miravo
