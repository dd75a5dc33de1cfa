/*
 * Drives the periodic work of the client core and carries a session from login to offline. Run
 * loops over Tick, which lets a step through when enough time has passed and gives OnTick a rising
 * number; remainders of that number choose the rarer jobs. Collaborators are looked up on the bus,
 * and a step whose component is not found is skipped. The session itself sits in the shared
 * ClientContext: OnLoginComplete starts the silence check by storing a reply time, and
 * ReturnToLogin ends it by storing 0.
 */
#include "core/services/clock_service.h"

#include <chrono>
#include <set>
#include <string>
#include <utility>

#include "core/data/channel_list_api.h"
#include "core/data/contacts_model_api.h"
#include "core/data/data_reader_api.h"
#include "core/data/user_info_cache_api.h"
#include "core/services/conference_api.h"
#include "core/api/main_server_client_api.h"
#include "core/windows/channel_dialog_api.h"
#include "core/windows/login_dialog_api.h"
#include "core/windows/main_frame_api.h"
#include "core/windows/view_manager_api.h"
#include "core/windows/window_ids.h"
#include "core/windows/working_dialog_api.h"
#include "core/xml/xml_element.h"

namespace miravo {

ClockService::ClockService(Deps deps)
    : clock_(deps.clock != nullptr ? deps.clock : SystemClock::Default()),
      context_(deps.context != nullptr ? deps.context : ClientContext::Process()),
      files_(deps.files),
      sleep_(std::move(deps.sleep)),
      last_tick_(clock_->TickCount()) {
  if (!sleep_) {
    sleep_ = [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  }
  if (deps.start_thread) {
    {
      MutexLock lock(&run_mu_);
      // Set before the thread exists; a Run that found the flag still false would return at once.
      running_ = true;
    }
    thread_ = std::thread([this] { Run(); });
  }
}

ClockService::~ClockService() {
  // The join comes first, so no tick is still looking up components while the service leaves the
  // bus.
  Stop();
  Detach();
}

bool ClockService::QueryIf(const InterfaceId* id, void** out) {
  if (id == nullptr || out == nullptr || !(*id == kClockServiceId)) return false;
  *out = static_cast<ClockServiceApi*>(this);
  return true;
}

bool ClockService::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kClockServiceId;
  *count = 1;
  return true;
}

void ClockService::Stop() {
  {
    MutexLock lock(&run_mu_);
    running_ = false;
    run_cv_.SignalAll();
  }
  // The lock is released by now: Run needs run_mu_ to see the cleared flag, so joining under it
  // would deadlock.
  if (thread_.joinable()) thread_.join();
}

void ClockService::Run() {
  for (;;) {
    {
      MutexLock lock(&run_mu_);
      if (!running_) return;
    }
    if (Tick()) continue;
    MutexLock lock(&run_mu_);
    // Stop may have run during Tick, so the flag is read again. The lock is held from here into
    // the wait, so the signal cannot slip in between.
    if (!running_) return;
    WaitIdle();
  }
}

void ClockService::WaitIdle() { (void)run_cv_.WaitFor(std::chrono::milliseconds(kClockIdleWaitMs)); }

bool ClockService::Tick() {
  const uint32_t now = clock_->TickCount();
  // Unsigned subtraction survives the wrap of the counter: last 0xFFFFFFF0 and now 0x50 give 96,
  // which is a tick.
  if (now - last_tick_.load() < kClockTickMs) return false;
  // Stores the present time, not the last one plus 95, so a long stall yields one tick and no
  // burst to catch up.
  last_tick_.store(now);
  OnTick(tick_number_.fetch_add(1) + 1);
  return true;
}

bool ClockService::SessionOpen() const {
  return !context_->state.IsOffline() && context_->session.user_id.load() != 0;
}

void ClockService::OnTick(uint32_t t) {
  if (ConferenceManagerApi* conferences = Find<ConferenceManagerApi>(kConferenceManagerId)) conferences->Tick(t);
  if (DataReaderApi* reader = Find<DataReaderApi>(kDataReaderId)) reader->Tick(t);
  MainServerClientApi* client = Find<MainServerClientApi>(kMainServerClientId);
  if (client != nullptr) client->Tick(t);

  // Thirty ticks take at least 30 x 95 = 2850 ms.
  if (t % kKeepaliveTickPeriod == 0 && SessionOpen()) {
    if (client != nullptr) {
      for (uint32_t i = 0; i < kKeepalivesPerRound; ++i) client->Keepalive();
    }
    // Read before the clock: a time stored between the two reads could otherwise lie ahead of the
    // clock value, and the unsigned difference would wrap to a huge silence. 0 turns the check
    // off.
    const uint32_t last = context_->session.last_keepalive_reply.load();
    if (last != 0 && clock_->TickCount() - last > kSilenceLimitMs) GoOffline(true);
  }
  if (t % kChannelRefreshTickPeriod == 0) {
    if (ChannelListApi* channels = Find<ChannelListApi>(kChannelListId)) channels->Refresh();
  }
}

void ClockService::OnLoginComplete() {
  const uint32_t own = context_->session.user_id.load();
  DataReaderApi* reader = Find<DataReaderApi>(kDataReaderId);
  if (reader != nullptr) reader->Queue(own, DataRequestType::kUserInfo, kReadNow);
  if (MainFrameApi* frame = Find<MainFrameApi>(kMainFrameId)) frame->SwitchMode(kMainFrameWorkingMode);
  MainServerClientApi* client = Find<MainServerClientApi>(kMainServerClientId);
  // The contacts model is not called; its presence is a condition for sending the status and the
  // machine id.
  if (client != nullptr && Find<ContactsModelApi>(kContactsModelId) != nullptr) {
    client->ChangeStatus(kStatusOnline);
    client->ReportMachineId();
  }
  // The silence clock starts; 0 would mean "stopped", so a tick count of 0 counts as 1.
  const uint32_t now = clock_->TickCount();
  context_->session.last_keepalive_reply.store(now != 0 ? now : 1);
  if (LoginDialogApi* login = Find<LoginDialogApi>(kLoginDialogId)) login->EnableControls();
  if (ChannelListApi* channels = Find<ChannelListApi>(kChannelListId)) {
    // The set drops duplicates and sorts, so groups 3 and 1 are queued as 1, then 3.
    std::set<uint16_t> groups;
    channels->GroupIds(&groups);
    if (reader != nullptr) {
      for (uint16_t group : groups) reader->Queue(group, DataRequestType::kChannelList, kReadNow);
    }
  }
  if (ChannelDialogApi* dialog = Find<ChannelDialogApi>(ChannelDialogId(kMainChannelDialogInstance))) {
    dialog->Reload();
  }
}

void ClockService::SetOnline() { context_->state.Set(kStatusOnline); }

// Runs while the session ids are still set; GoOffline and KickedOffline change status and ids
// afterwards. The argument is ignored.
void ClockService::ResetAll(bool) {
  if (DataReaderApi* reader = Find<DataReaderApi>(kDataReaderId)) reader->Clear();
  if (ConferenceManagerApi* conferences = Find<ConferenceManagerApi>(kConferenceManagerId)) conferences->CloseAll();
  if (UserInfoCacheApi* users = Find<UserInfoCacheApi>(kUserInfoCacheId)) users->Clear();
  if (ChannelListApi* channels = Find<ChannelListApi>(kChannelListId)) channels->Clear();
}

void ClockService::ReturnToLogin(bool switch_window) {
  if (switch_window) {
    if (MainFrameApi* frame = Find<MainFrameApi>(kMainFrameId)) frame->SwitchMode(kMainFrameLoginMode);
  }
  context_->session.user_id.store(0);
  context_->session.session_id.store(0);
  context_->session.last_keepalive_reply.store(0);
}

void ClockService::GoOffline(bool connection_lost) {
  // A second call stops here, because the first one left the status offline and the user id 0.
  if (!SessionOpen()) return;
  ResetAll(false);
  if (!connection_lost) {
    if (MainServerClientApi* client = Find<MainServerClientApi>(kMainServerClientId)) client->Logout();
  }
  context_->state.Set(kStatusOffline);
  // Set before the window switches, so the mark is in place when the login screen appears.
  if (connection_lost) context_->session.ended_by_silence.store(true);
  ReturnToLogin(connection_lost);
}

void ClockService::KickedOffline(uint16_t code) {
  if (!SessionOpen()) return;
  ResetAll(false);
  context_->state.Set(kStatusOffline);
  ReturnToLogin(true);
  if (code == 1) {
    if (LoginDialogApi* login = Find<LoginDialogApi>(kLoginDialogId)) login->LoggedInElsewhere(1);
  }
}

void ClockService::Pause() { sleep_(kExitPauseMs); }

void ClockService::OnUserStatus(uint32_t uid, uint16_t new_status, uint16_t old_status, bool notify) {
  // Only a change from offline to another status goes on: 3 to 1 does, 2 to 1 does not.
  if (new_status == kStatusOffline || old_status != kStatusOffline || !notify) return;
  if (uid == context_->session.user_id.load()) return;
  UserInfoCacheApi* users = Find<UserInfoCacheApi>(kUserInfoCacheId);
  ViewManagerApi* view = Find<ViewManagerApi>(kViewManagerId);
  if (users == nullptr || view == nullptr) return;
  // "User [name] came online!"; the program's code page is UTF-8, so the name goes in as is.
  const std::string text = "用户[" + users->DisplayName(uid) + "],上线了!";
  view->ShowPopup(kPopupUserLine, text);
}

void ClockService::OnUserName(uint32_t, std::string_view) {}

void ClockService::OnOwnUserInfo(uint32_t uid) {
  // While nobody is logged in the session's user id is 0, so a uid of 0 would match without the
  // first test.
  if (uid == 0 || uid != context_->session.user_id.load()) return;
  if (WorkingDialogApi* working = Find<WorkingDialogApi>(kWorkingDialogId)) working->SetStatus(context_->state.Get());
  if (files_ == nullptr) return;
  UserInfoCacheApi* users = Find<UserInfoCacheApi>(kUserInfoCacheId);
  const std::string record = users != nullptr ? users->UserXml(uid) : std::string();
  std::unique_ptr<XmlElement> root = XmlElement::FromText(record);
  const XmlElement* user = root->ChildByName("user");
  files_->RememberAccount(user->Attribute("UserName").Value(),
                          user->Attribute("UserIndex").Value() + "." + user->Attribute("SubUserIndex").Value(), uid);

  // Stays empty when the option is off or no password is known. SetPassword below is called either
  // way, so an earlier stored password is replaced.
  std::string stored;
  if (context_->flags.Has(kFlagRememberPassword)) {
    ContactsModelApi* contacts = Find<ContactsModelApi>(kContactsModelId);
    const std::string password = contacts != nullptr ? contacts->Password() : std::string();
    if (!password.empty()) stored = files_->ProtectPassword(password);
  }
  files_->SetPassword(uid, stored);
}

void ClockService::SetState(uint16_t status) {
  context_->state.Set(status);
  if (WorkingDialogApi* working = Find<WorkingDialogApi>(kWorkingDialogId)) working->SetStatus(status);
  if (UserInfoCacheApi* users = Find<UserInfoCacheApi>(kUserInfoCacheId)) {
    users->SetStatus(context_->session.user_id.load(), status, false);
  }
}

void ClockService::RefreshOwnStatus(uint32_t user_index) {
  // Compares the user index, not the user id, and shows the current status without changing it.
  if (user_index != context_->session.user_index.load()) return;
  if (WorkingDialogApi* working = Find<WorkingDialogApi>(kWorkingDialogId)) working->SetStatus(context_->state.Get());
}

}  // namespace miravo
