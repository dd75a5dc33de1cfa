#include "shell/windows/working_dialog.h"
#include "shell/windows/shell_windows.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/buffer/arg_buffer.h"
#include "core/data/user_info_cache_api.h"
#include "core/api/main_server_client_api.h"
#include "core/store/local_store.h"
#include "core/util/time_text.h"
#include "core/windows/window_work.h"
#include "shell/commands/day_files.h"
#include "shell/commands/shell_urls.h"
#include "shell/skin/script_host.h"
#include "shell/windows/skin_menu_sink.h"

namespace miravo {

namespace {

// 2251 codes. wire format: do not renumber
constexpr uintptr_t kCodeStatus = 1;
constexpr uintptr_t kCodeSwitchPanel = 2;
constexpr uintptr_t kCodeLoginCompleted = 3;
constexpr uintptr_t kCodeTrayMenu = 4;
constexpr uintptr_t kCodeNotice = 5;
constexpr uintptr_t kCodeNoticeRead = 6;
constexpr uintptr_t kCodeSysLog = 7;
constexpr uintptr_t kCodeAds = 8;
constexpr uintptr_t kCodeRelayout = 9;
constexpr uint32_t kSysLogBlockSize = 1024;

constexpr uint32_t kPanelInstances[5] = {1, 2, 3, 4, kOwnChannelsInstance};
constexpr const char* kNoticeButton = "公告通知";
constexpr const char* kWebPanelSkin = "ie_container_dlg";

// The own status as the user reads it.
const char* StatusWord(uint16_t status) {
  switch (status) {
    case kStatusOnline: return "在  线";
    case kStatusBusy: return "忙  碌";
    case kStatusLeave: return "离  开";
    case kStatusLeaveEat: return "外出就餐";
    default: return "unknow";
  }
}

}  // namespace

WorkingDialog::WorkingDialog(std::string skin_name, Deps deps)
    : SkinView(std::move(skin_name)),
      clock_(deps.clock != nullptr ? deps.clock : SystemClock::Default()),
      context_(deps.context != nullptr ? deps.context : ClientContext::Process()),
      home_(kWebPanelSkin, WebPanel::Deps{context_, deps.browsers, nullptr}),
      detail_(kWebPanelSkin, WebPanel::Deps{context_, deps.browsers, nullptr}),
      top_(kWebPanelSkin, WebPanel::Deps{context_, deps.browsers, nullptr}),
      bottom_(kWebPanelSkin, WebPanel::Deps{context_, deps.browsers, nullptr}),
      register_(kWebPanelSkin, WebPanel::Deps{context_, deps.browsers, nullptr}),
      browsers_(deps.browsers) {
  ChannelDialog::Deps panel_deps;
  panel_deps.context = context_;
  panel_deps.shell = deps.shell;
  for (auto& panel : panels_) panel = std::make_unique<ChannelDialog>("channel_dlg", panel_deps);
}

WorkingDialog::~WorkingDialog() {
  Detach();
  OnDestroy();
  // The members go in reverse order: the web panels from the register panel back to the
  // home panel, then the channel panels from the last to the first.
}

bool WorkingDialog::QueryIf(const InterfaceId* id, void** out) {
  return AnswerOwnId(kWorkingDialogId, static_cast<WorkingDialogApi*>(this), id, out);
}

bool WorkingDialog::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  return ListOwnId(kWorkingDialogId, ids, count);
}

void WorkingDialog::Post(uintptr_t code, LParam value) { (void)target_.Post(code, value); }

void WorkingDialog::SetStatus(uint16_t status) { Post(kCodeStatus, status); }
void WorkingDialog::LoginCompleted() { Post(kCodeLoginCompleted, 0); }
void WorkingDialog::SwitchPanel(uint32_t value) { Post(kCodeSwitchPanel, static_cast<LParam>(value)); }
void WorkingDialog::ShowTrayMenu() { Post(kCodeTrayMenu, 0); }
void WorkingDialog::NoticeRead() { Post(kCodeNoticeRead, 0); }
void WorkingDialog::Relayout() { Post(kCodeRelayout, 0); }

void WorkingDialog::NoticeArrived(OwnedBlock block) { (void)target_.PostBlock(kCodeNotice, std::move(block)); }

void WorkingDialog::AddSysLog(std::string_view kind, std::string_view text) {
  if (target_.Get() == kNoWindow) return;
  ArgBuffer out;
  OwnedBlock block = NewWorkBlock(kSysLogBlockSize, &out);
  if (block == nullptr) return;
  (void)out.PutString(kind);
  (void)out.PutString(text);
  (void)target_.PostBlock(kCodeSysLog, std::move(block));
}

void WorkingDialog::StoreAds(std::string_view xml) {
  const bool replaced = StoreAdInfo(LocalStore::UserPath("\\adinfo.xml"), xml);
  Post(kCodeAds, replaced ? 1 : 0);
}

void WorkingDialog::Navigate(std::string_view address) {
  detail_.Stop();
  detail_.Navigate(address);
  ShowDetailPanel(true);
}

void WorkingDialog::ShowHomePage(std::string_view link) {
  home_.OpenLink(link, false);
  ShowDetailPanel(false);
}

void WorkingDialog::ShowDetailPanel(bool detail) {
  if (detail_.window() != nullptr) detail_.window()->Show(detail);
  if (home_.window() != nullptr) home_.window()->Show(!detail);
}

LResult WorkingDialog::OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam,
                                 bool* handled) {
  *handled = false;
  if (control == window()) {
    if (target_.Follow(window(), message, handled)) {
      OnCreated();
      return 0;
    }
    switch (message) {
      case kWmDestroy:
        OnDestroy();
        return 0;
      case kWmTimer:
        *handled = true;
        return 0;
      case kWmWork: {
        *handled = true;
        switch (wparam) {
          case kCodeStatus: ShowStatus(); break;
          case kCodeSwitchPanel: DoSwitchPanel(static_cast<uint32_t>(lparam)); break;
          case kCodeTrayMenu: DoShowTrayMenu(); break;
          case kCodeNotice: {
            ArgBuffer in;
            in.Attach(reinterpret_cast<void*>(lparam), kNoticeBlockSize);
            (void)in.GetU32();
            (void)in.GetU32();
            const std::string notice = in.GetString();
            in.Free();
            StoreNotice(notice);
            break;
          }
          case kCodeNoticeRead: SetControlText("notice_btn", kNoticeButton); break;
          case kCodeSysLog: {
            ArgBuffer in;
            in.Attach(reinterpret_cast<void*>(lparam), kSysLogBlockSize);
            (void)in.GetString();  // the kind is not stored
            const std::string text = in.GetString();
            in.Free();
            WriteSysLog(text);
            break;
          }
          case kCodeAds: ReloadAdLinks(lparam == 1); break;
          case kCodeRelayout: DoRelayout(); break;
          default: break;
        }
        return 0;
      }
      default:
        break;
    }
  }
  if (message == kWmSize && control != nullptr) {
    OnSize(control, static_cast<int>(lparam & 0xFFFF), static_cast<int>((lparam >> 16) & 0xFFFF));
  }
  if (message == kWmCommand && ((wparam >> 16) & 0xFFFF) == 0) {
    SkinWindow* from = ControlObjectFromHwnd(static_cast<Hwnd>(lparam));
    if (from != nullptr && from->Name() == "search_btn") OnSearchClicked();
  }
  (void)ApplyCloseRule(control, message, handled);
  return 0;
}

void WorkingDialog::OnCreated() {
  status_menu_ = SkinMenuSink::FromSkin("menu_status");
  tray_menu_ = SkinMenuSink::FromSkin("menu_icon");
  const Hwnd container = ControlHwnd("container");
  for (size_t i = 0; i < panels_.size(); ++i) {
    ChannelDialog& panel = *panels_[i];
    panel.SetInstance(kPanelInstances[i]);
    panel.AttachTo(Bus());
    if (panel.BuildWindow(container, "window") && panel.window() != nullptr) panel.window()->Show(true);
  }
  const struct {
    WebPanel* panel;
    const char* place;
    bool shown;
  } web_panels[] = {{&home_, "big_container", false}, {&detail_, "big_container", true},
                    {&top_, "info_top", true},        {&bottom_, "info_bottom", true},
                    {&register_, "info_bottom", false}};
  for (const auto& [panel, place, shown] : web_panels) {
    panel->AttachTo(Bus());
    const Hwnd parent = ControlHwnd(place);
    if (parent != kNoWindow && panel->BuildWindow(parent, "window") && panel->window() != nullptr) {
      panel->window()->Show(shown);
    }
  }
  search_browser_ = HostedBrowser::Fill(ControlHwnd("search_ie"), browsers_);
  const SystemTime now = LocalSystemTime(clock_);
  char text[96];
  std::snprintf(text, sizeof(text), "%04d年%02d月%02d日   欢迎光临", now.year, now.month, now.day);
  SetControlText("datetime", text);
}

void WorkingDialog::OnDestroy() {
  search_browser_.reset();
  for (SkinMenuSink** menu : {&status_menu_, &tray_menu_}) {
    if (*menu == nullptr) continue;
    (*menu)->DetachEngine();
    (*menu)->Release();
    *menu = nullptr;
  }
}

void WorkingDialog::OnSize(SkinWindow* control, int width, int height) {
  const std::string& name = control->Name();
  const auto place = [&](WebPanel& panel, int w, int h) {
    if (panel.window() != nullptr) panel.window()->Move(0, 0, w, h, true);
  };
  if (name == "info_top") place(top_, std::max(width, 580), height - 26);
  if (name == "info_bottom") place(bottom_, width, height);  // the register panel keeps its size
  if (name == "big_container") {
    place(detail_, width, height);
    place(home_, width, height);
  }
  if (name == "container") {
    for (auto& panel : panels_) {
      if (panel->window() != nullptr) panel->window()->Move(0, 0, width, height, true);
    }
  }
  if (name == "player_wap" && context_->flags.Has(kFlagPlayerMode)) {
    if (PlayerWindowApi* player = FindPlayerWindow(*this)) MovePlayer(player, width, height);
  }
}

void WorkingDialog::ShowPanelOnly(uint32_t instance) {
  for (size_t i = 0; i < panels_.size(); ++i) {
    if (panels_[i]->window() != nullptr) panels_[i]->window()->Show(kPanelInstances[i] == instance);
  }
}

void WorkingDialog::DoSwitchPanel(uint32_t value) {
  const uint32_t panel = value >> 16;
  uint16_t group = static_cast<uint16_t>(panel - panel % 100);
  uint16_t index = static_cast<uint16_t>(panel % 100);
  if (group == panel_group_ && index == panel_index_) return;
  if (group >= 200) {
    ShowPanelOnly(kOwnChannelsInstance);
  } else if (index == 0 && panel_index_ == 0) {
    if (SkinWindow* first = FindControl("switch_btn_101")) first->Send(kBmClick, 0, 0);
  } else {
    if (index == 0) index = panel_index_;
    if (index != 0 && group != panel_group_) {
      if (SkinWindow* b = FindControl("switch_btn_100")) b->Send(kBmSetCheck, 1, 0);
      if (SkinWindow* b = FindControl("switch_btn_200")) b->Send(kBmSetCheck, 0, 0);
    }
    if (index >= 1 && index <= 4) ShowPanelOnly(index);
  }
  panel_group_ = group;
  panel_index_ = index;
  if ((value & 0xFFFF) == 3) {
    if (MainFrameShellApi* main = FindMainFrame(*this)) {
      UiEngineWindow* w = ShellEngineWindow(main->MainHwnd());
      if (w != nullptr && w->IsMinimized()) w->ShowCmd(kSwRestore);
    }
  }
}

void WorkingDialog::ShowStatus() {
  UserInfoCacheApi* users = nullptr;
  if (!Query(kUserInfoCacheId, &users)) return;
  const std::string name = users->DisplayName(context_->session.user_id.load());
  SetControlText("username", name + "(" + StatusWord(context_->state.Get()) + ")");
}

void WorkingDialog::DoShowTrayMenu() {
  if (tray_menu_ == nullptr) return;
  const bool offline = context_->state.Get() == kStatusOffline;
  for (int item : {1, 2, 3}) (void)tray_menu_->EnableItem(true, item);
  (void)tray_menu_->EnableItem(!offline, 4001);
  (void)tray_menu_->EnableItem(offline, 5);
  (void)tray_menu_->EnableItem(!offline, 6);
  (void)tray_menu_->EnableItem(!offline, 12);
  tray_menu_->Popup(window()->Hwnd());
}

void WorkingDialog::StoreNotice(const std::string& text) {
  const std::string iso = LocalTimeIso(clock_);
  const StoredNotice stored = StoreNoticeEntry(NoticeDayPath(LocalStore::UserPath(""), iso), text);
  SetControlText("notice_btn", std::string(kNoticeButton) + "(" + std::to_string(stored.unread) + ")");
  if (ViewManagerShellApi* view = FindViewManager(*this)) view->ShowPopup("notice", stored.first_text);
}

void WorkingDialog::WriteSysLog(const std::string& text) {
  const std::string iso = LocalTimeIso(clock_);
  QueueSysLogEntry(SysLogDayPath(LocalStore::UserPath(""), iso), iso, text);
}

void WorkingDialog::ReloadAdLinks(bool changed) {
  // The page of "DownAD" goes to the hidden browser "search_ie"; the other links to the
  // web panels, whether the file changed or not.
  if (changed && window() != nullptr) {
    const std::string page = AdInfoAttribute(LocalStore::UserPath("\\adinfo.xml"), "advertisement", "DownAD");
    UiEngineWindow* host = ShellEngineWindow(ControlHwnd("search_ie"));
    auto* browser = host != nullptr ? ControlCast<BrowserControl>(host->QueryControl(kIidBrowserControl)) : nullptr;
    if (!page.empty() && browser != nullptr) (void)browser->Navigate(page);
  }
  top_.OpenLink("UpAD", false);
  bottom_.OpenLink("Bottom", false);
  detail_.OpenLink("Client", false);
  register_.OpenLink("Register", true);
}

void WorkingDialog::OnSearchClicked() {
  const std::string text = GetControlText("search_word");
  if (text.empty()) return;
  const std::string link = AdInfoAttribute(LocalStore::UserPath("\\adinfo.xml"), "links", "Search");
  if (link.empty()) return;
  detail_.Navigate(SearchUrl(link, text));
}

void WorkingDialog::DoRelayout() {
  const bool player_mode = context_->flags.Has(kFlagPlayerMode);
  if (player_mode) {
    if (player_area_) return;
    player_area_ = true;
    if (SkinWindow* w = FindControl("player_wap")) w->Show(true);
    for (const char* name : {"info_top", "big_container_wap", "info_bottom"}) {
      if (SkinWindow* w = FindControl(name)) w->Show(false);
    }
    if (PlayerWindowApi* player = FindPlayerWindow(*this)) {
      player->SetHost(ControlHwnd("player_wap"));
      UiRect area{};
      if (GetControlRect("player_wap", &area)) MovePlayer(player, area.right - area.left, area.bottom - area.top);
    }
    if (PlayerWapWindowApi* frame = FindPlayerFrame(*this)) frame->Show(false);
  } else if (player_area_) {
    player_area_ = false;
    if (SkinWindow* w = FindControl("player_wap")) w->Show(false);
    for (const char* name : {"info_top", "big_container_wap", "info_bottom"}) {
      if (SkinWindow* w = FindControl(name)) w->Show(true);
    }
    PlayerWindowApi* player = FindPlayerWindow(*this);
    PlayerWapWindowApi* frame = FindPlayerFrame(*this);
    if (player != nullptr && frame != nullptr) {
      player->SetHost(frame->WindowHandle());
      if (UiEngineWindow* w = ShellEngineWindow(frame->WindowHandle())) {
        const UiRect client = w->ClientRect();
        MovePlayer(player, client.right - client.left, client.bottom - client.top);
      }
      if (player->IsPlaying()) frame->Show(true);
    }
  }
}

void WorkingDialog::MovePlayer(PlayerWindowApi* player, int width, int height) {
  if (UiEngineWindow* w = ShellEngineWindow(player->WindowHandle())) w->Move(0, 0, width, height, true);
}

void WorkingDialog::OnSkinEvent(SkinWindow*, std::string_view event, std::string_view argument) {
  if (event == "popmenu") {
    if (argument == "status" && status_menu_ != nullptr) {
      // Under the user name: its window rectangle, in screen coordinates.
      if (SkinWindow* name = FindControl("username"); name != nullptr && name->engine_window() != nullptr) {
        const UiRect rect = name->GetWindowRect();
        status_menu_->PopupAt(window()->Hwnd(), rect.left, rect.bottom);
      }
    }
    return;
  }
  if (event == "switch_panel") {
    const uint32_t n = static_cast<uint32_t>(std::strtoul(std::string(argument).c_str(), nullptr, 10));
    DoSwitchPanel(n * 65536 + 3);
    return;
  }
  if (event == "changestatus") {
    MainServerClientApi* client = nullptr;
    if (!Query(kMainServerClientId, &client)) return;
    if (argument == "online") client->ChangeStatus(kStatusOnline);
    if (argument == "busy") client->ChangeStatus(kStatusBusy);
    if (argument == "leave") client->ChangeStatus(kStatusLeave);
    if (argument == "leave_eat") client->ChangeStatus(kStatusLeaveEat);
    return;
  }
  if (event == "foderexpand") {
    MainFrameShellApi* main = FindMainFrame(*this);
    UiEngineWindow* w = main != nullptr ? ShellEngineWindow(main->MainHwnd()) : nullptr;
    if (w != nullptr && argument == "expand") {
      const UiRect r = w->WindowRect();
      w->Move(r.left, r.top, 890, 665, true);
    } else if (w != nullptr && argument == "folder") {
      if (w->IsMaximized()) w->ShowCmd(kSwRestore);
      const UiRect r = w->WindowRect();
      w->Move(r.left, r.top, 249, 665, true);
    }
  }
  if (event == "modifyuserinfo" && argument == "self") {
    if (ViewManagerShellApi* view = FindViewManager(*this)) view->OpenModifyUserInfo(context_->session.user_id.load());
  }
  if (event == "toollink" && argument == "home") detail_.OpenLink("Client", false);
  if (event == "ietool") {
    if (argument == "goback") detail_.GoBack();
    if (argument == "goforward") detail_.GoForward();
    if (argument == "refresh") detail_.Refresh();
    if (argument == "stop") detail_.Stop();
  }
  if (event == "switchplayermode") {
    if (context_->flags.Has(kFlagPlayerMode)) {
      context_->flags.Clear(kFlagPlayerMode);
    } else {
      context_->flags.Set(kFlagPlayerMode);
    }
    DoRelayout();
  }
  ViewManagerShellApi* view = FindViewManager(*this);
  if (view == nullptr) return;
  // A notice to all organisation users.
  if (event == "sendnotice") view->OpenSendNotice(3, "");
  view->RunCommand(event, argument);
}

}  // namespace miravo
