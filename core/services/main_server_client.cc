// MainServerClient: construction, the connection and the request catalogue. The receive
// side is in main_server_client_replies.cc.
#include "core/services/main_server_client.h"

#include <charconv>
#include <utility>

#include "core/data/contacts_model_api.h"
#include "core/services/value_table.h"
#include "core/xml/xml_element.h"
#include "platform/net/zq_net.h"
#include "platform/text/hex.h"

namespace miravo {

namespace {

// Commands whose requests carry user id 0 and session id 0 even inside a session.
bool SendsWithoutIds(uint16_t command) {
  // A command added to the catalogue carries the session's ids unless it is listed here. The test
  // is on the wire number, because Send sees only the finished packet.
  for (DirectoryCommand c : {DirectoryCommand::kLogin, DirectoryCommand::kRequest5, DirectoryCommand::kActivateUser,
                             DirectoryCommand::kCheckVersion}) {
    if (command == CommandNumber(c)) return true;
  }
  return false;
}

// "port" of the proxy section: a decimal number, 0 when absent or not a port.
uint16_t ParsePort(std::string_view text) {
  // from_chars skips no blanks and takes no sign, and the pointer test refuses trailing
  // characters. So "8080" gives 8080, "80a" and an empty text give 0, and "70000" parses but is
  // above 0xFFFF and gives 0 too. A number beyond 32 bits is caught by ec.
  uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value > 0xFFFF) return 0;
  return static_cast<uint16_t>(value);
}

}  // namespace

// One request on the stack: a zeroed 1460-byte datagram, fragment count 1, the command,
// and a writable view over at most 1440 body bytes. A field that does not fit makes the
// whole request unsendable.
class MainServerClient::Request {
 public:
  // Attach comes first because the fragment and command writes go through the view into buffer_. A
  // request without a body passes capacity 0.
  explicit Request(DirectoryCommand command, int32_t body_capacity = static_cast<int32_t>(kFragmentBody)) {
    view_.Attach(buffer_, body_capacity, false);
    view_.SetFragment(0, 1);
    view_.SetCommand(CommandNumber(command));
  }
  Request& U16(uint16_t v) {
    // The short circuit means that once a field has failed, no later one is written, not even a
    // shorter one that would still fit. ok_ never returns to true, so a body with a gap cannot be
    // sent; the same holds for U32 and Str.
    ok_ = ok_ && view_.PutU16(v);
    return *this;
  }
  Request& U32(uint32_t v) {
    ok_ = ok_ && view_.PutU32(v);
    return *this;
  }
  Request& Str(std::string_view text) {
    ok_ = ok_ && view_.PutString16(text);
    return *this;
  }
  Request& Uids(const std::set<uint32_t>& uids) {
    // A larger set would wrap the 16-bit count: 65536 ids would announce 0. With ok_ cleared
    // first, neither the count nor the ids below are written. The set iterates in ascending order,
    // which gives the order on the wire.
    if (uids.size() > 0xFFFF) ok_ = false;
    U16(static_cast<uint16_t>(uids.size()));
    for (uint32_t uid : uids) U32(uid);
    return *this;
  }

  bool ok() const { return ok_; }
  uint16_t command() const { return view_.Command(); }
  void SetIds(uint32_t user_id, uint32_t session_id) { view_.SetIds(user_id, session_id); }
  const uint8_t* data() const { return buffer_; }
  uint32_t length() const { return static_cast<uint32_t>(view_.TotalLength()); }

 private:
  uint8_t buffer_[kMaxDatagram] = {};
  // The view works on buffer_ of this very object, so a request is handed on by reference; a
  // copy's view would still point at the buffer of its source.
  ServerPacket view_;
  bool ok_ = true;
};

MainServerClient::MainServerClient(Deps deps)
    : clock_(deps.clock != nullptr ? deps.clock : SystemClock::Default()),
      context_(deps.context != nullptr ? deps.context : ClientContext::Process()),
      files_(deps.files),
      windows_(deps.windows != nullptr ? deps.windows : WindowSystem::Default()),
      make_transport_(std::move(deps.make_transport)),
      local_macs_(std::move(deps.local_macs)) {
  if (!make_transport_) {
    // clock_ already has its default here, so the factory gets the resolved clock and not
    // deps.clock, which may be null.
    Clock* clock = clock_;
    make_transport_ = [clock] { return UdpTransport::Create(clock); };
  }
  if (!local_macs_) {
    local_macs_ = [](uint8_t* buffer, int capacity) { return ZqGetLocalMacs(buffer, capacity); };
  }
}

// The order matters. Leaving the bus comes first, then deliveries end while the handlers' object
// is still whole, and the shared pointer is cleared before the transport is freed, so that a later
// load sees null and not a freed object.
MainServerClient::~MainServerClient() {
  Detach();
  StopReceiving();
  transport_.store(nullptr, std::memory_order_release);
  owned_transport_.reset();
}

// Only the sink is taken away; the transport stays open and can still send. Because SetSink waits
// for a running delivery, a handler that called this would wait for itself, hence the ban on the
// socket thread.
void MainServerClient::StopReceiving() {
  UdpTransport* transport = transport_.load(std::memory_order_acquire);
  if (transport != nullptr) transport->SetSink(nullptr);  // waits for a running delivery
}

// The cast matters because the class has several bases: the caller reads the pointer back as
// MainServerClientApi, and a plain `this` stored as void* could be the address of another base. On
// a false return *out is left untouched.
bool MainServerClient::QueryIf(const InterfaceId* id, void** out) {
  if (id == nullptr || out == nullptr || !(*id == kMainServerClientId)) return false;
  *out = static_cast<MainServerClientApi*>(this);
  return true;
}

bool MainServerClient::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  // Must name the same id that QueryIf answers to.
  ids[0] = kMainServerClientId;
  *count = 1;
  return true;
}

// ---- Connection ----

bool MainServerClient::Connect(std::string_view host, uint16_t port) {
  // The transport is made once and reused by later calls; if the factory gave null, the next call
  // tries again. owned_transport_ holds the ownership, while transport_ publishes the same pointer
  // to the threads that send and tick.
  if (owned_transport_ == nullptr) {
    owned_transport_ = make_transport_();
    transport_.store(owned_transport_.get(), std::memory_order_release);
  }
  UdpTransport* transport = owned_transport_.get();
  // True is returned without a transport as well, and the results of opening and of SetServer are
  // dropped below, so the return value says nothing about whether the server can be reached.
  // Without a transport every Send returns 0.
  if (transport == nullptr) return true;
  // Set before the socket is opened, so that no message arrives while there is nobody to take it.
  transport->SetSink(this);

  std::string section = files_ != nullptr ? files_->ReadSection("loginproxy") : std::string();
  std::unique_ptr<XmlElement> root = XmlElement::FromText(section);
  const XmlElement* proxy = root->ChildByName("loginproxy");
  // Only the exact text "true" selects the proxy; "1" or "TRUE" connects directly. The branch uses
  // files_ without a test, which holds because without files the section is empty and cannot say
  // "true".
  if (proxy->Attribute("use").Value() == "true") {
    (void)transport->OpenViaProxy("", 0, proxy->Attribute("addr").Value(),
                                  ParsePort(proxy->Attribute("port").Value()), proxy->Attribute("user").Value(),
                                  files_->RevealProxyPassword(proxy->Attribute("pwd").Value()));
  } else {
    (void)transport->OpenDirect("", 0);
  }
  (void)transport->SetServer(std::string(host), port);
  return true;
}

std::string MainServerClient::MacAddressText() {
  constexpr int kMaxAdapters = 32;
  uint8_t buffer[kMaxAdapters * 6] = {};
  // Of up to 32 adapters only the first six bytes, the first adapter, are used. With no adapter,
  // or a negative count, the text is empty, and ReportMachineId sends it all the same.
  if (local_macs_(buffer, kMaxAdapters) < 1) return std::string();
  return BinaryToHexString(buffer, 6, true);
}

void MainServerClient::Tick(uint32_t tick) {
  // Loaded atomically because Connect publishes the pointer from another thread; ticks before the
  // first Connect do nothing.
  UdpTransport* transport = transport_.load(std::memory_order_acquire);
  if (transport != nullptr) transport->Tick(tick);
}

// ---- Sending ----

uint16_t MainServerClient::Send(Request& request) {
  // Sequence 0 stands for "not sent" throughout this class: SendRouted and SendNotice rely on it
  // to decide whether a reply can be expected.
  if (!request.ok()) return 0;
  if (SendsWithoutIds(request.command())) {
    request.SetIds(0, 0);
  } else {
    // The ids are read when the request leaves, not when it is built, so it carries the session's
    // values of that moment.
    request.SetIds(context_->session.user_id.load(), context_->session.session_id.load());
  }
  UdpTransport* transport = transport_.load(std::memory_order_acquire);
  if (transport == nullptr) return 0;
  return transport->SendRequest(request.data(), request.length(), true);
}

// Unlike Send, this passes the sequence of the message being answered on to the transport, and it
// stamps the session's ids without asking SendsWithoutIds.
uint16_t MainServerClient::SendAsReply(Request& request, uint16_t request_seq) {
  if (!request.ok()) return 0;
  request.SetIds(context_->session.user_id.load(), context_->session.session_id.load());
  UdpTransport* transport = transport_.load(std::memory_order_acquire);
  if (transport == nullptr) return 0;
  return transport->SendReply(request.data(), request.length(), request_seq, true);
}

uint16_t MainServerClient::SendRouted(Request& request, Hwnd reply_window) {
  if (reply_window == kNoWindow) return Send(request);
  // The reply handler takes routes_mu_ before it looks the route up, so the route below is
  // in the table before any reply to this request can be looked up.
  MutexLock lock(&routes_mu_);
  // The sequence is the table key and is known only once Send has returned, so the route cannot be
  // stored beforehand; holding the lock across both steps closes the gap.
  uint16_t seq = Send(request);
  // Nothing left, so no route is recorded under 0.
  if (seq == 0) return 0;
  // Without a value table the request has still been sent and its sequence is returned; its reply
  // then finds no window.
  if (ValueTableApi* table = Find<ValueTableApi>(kValueTableId)) {
    table->SetInt(seq, static_cast<int32_t>(reply_window));
  }
  return seq;
}

Hwnd MainServerClient::TakeRoute(uint16_t request_seq) {
  std::string text;
  {
    // The other half of SendRouted's promise: a reply that overtakes the storing of its route
    // waits here until the route is in. Take removes the entry, so a second reply with the same
    // sequence finds none. The parsing below works on a local copy and needs no lock.
    MutexLock lock(&routes_mu_);
    ValueTableApi* table = Find<ValueTableApi>(kValueTableId);
    if (table == nullptr) return kNoWindow;
    text = table->Take(request_seq);
  }
  uint32_t handle = kNoWindow;
  return ParseStoredHandle(text, &handle) ? handle : kNoWindow;
}

size_t MainServerClient::PendingNoticeCount() {
  MutexLock lock(&routes_mu_);
  return notices_.size();
}

// ---- The catalogue ----

uint16_t MainServerClient::Login(std::string_view user, std::string_view password, uint32_t login_type,
                                 uint32_t friends_version, uint32_t org_inner_version, uint32_t org_outer_version,
                                 uint16_t network_type, uint32_t reserved) {
  Request r(DirectoryCommand::kLogin);
  // The wire order is not the parameter order: friends_version comes before the two organisation
  // versions in the signature but after them in the body. All three have the same type, so a swap
  // would compile unnoticed.
  r.Str(user).Str(password).U32(login_type).U32(org_inner_version).U32(org_outer_version).U32(friends_version);
  r.U16(network_type).U32(reserved);
  // Send tests this too, but a login whose fields do not fit must stop before its password is
  // handed to the contacts model.
  if (!r.ok()) return 0;
  // The typed password must be known before the own user record (reply 50) can arrive,
  // which the login reply triggers: hand it over before the request leaves.
  if (ContactsModelApi* contacts = Find<ContactsModelApi>(kContactsModelId)) contacts->SetPassword(password);
  return Send(r);
}

uint16_t MainServerClient::Logout() {
  // With capacity 0 the request is the header alone, as in RequestFriendList and Keepalive. A
  // field added here would have no room, and the request would no longer be sent, unless the
  // capacity is raised as well.
  Request r(DirectoryCommand::kLogout, 0);
  return Send(r);
}

uint16_t MainServerClient::RequestFriendList() {
  Request r(DirectoryCommand::kRequestFriendList, 0);
  return Send(r);
}

uint16_t MainServerClient::Keepalive() {
  Request r(DirectoryCommand::kKeepalive, 0);
  return Send(r);
}

// Changes nothing locally; the new status takes effect when the server confirms it with reply 20.
uint16_t MainServerClient::ChangeStatus(uint16_t status) {
  Request r(DirectoryCommand::kChangeStatus);
  r.U16(status);
  return Send(r);
}

uint16_t MainServerClient::RequestUserInfo(uint32_t user_id) {
  Request r(DirectoryCommand::kRequestUserInfo);
  r.U32(user_id);
  return Send(r);
}

uint16_t MainServerClient::Request33(std::string_view text) {
  Request r(DirectoryCommand::kRequest33);
  r.Str(text);
  return Send(r);
}

uint16_t MainServerClient::Request37(std::string_view a, std::string_view b) {
  Request r(DirectoryCommand::kRequest37);
  r.Str(a).Str(b);
  return Send(r);
}

uint16_t MainServerClient::Request35(std::string_view text) {
  Request r(DirectoryCommand::kRequest35);
  r.Str(text);
  return Send(r);
}

uint16_t MainServerClient::SendFriendRequest(uint32_t user_id, std::string_view note) {
  Request r(DirectoryCommand::kSendFriendRequest);
  r.U32(user_id).Str(note);
  return Send(r);
}

uint16_t MainServerClient::AcceptFriendRequest(uint32_t user_id) {
  Request r(DirectoryCommand::kAcceptFriendRequest);
  r.U32(user_id);
  return Send(r);
}

uint16_t MainServerClient::RefuseFriendRequest(uint32_t user_id, std::string_view reason) {
  Request r(DirectoryCommand::kRefuseFriendRequest);
  r.U32(user_id).Str(reason);
  return Send(r);
}

uint16_t MainServerClient::Request43(uint32_t value, std::string_view text) {
  Request r(DirectoryCommand::kRequest43);
  r.U32(value).Str(text);
  return Send(r);
}

uint16_t MainServerClient::Request41(uint32_t value) {
  Request r(DirectoryCommand::kRequest41);
  r.U32(value);
  return Send(r);
}

// The window gets reply 52 through the route stored under this request's sequence. With kNoWindow
// the search is still sent, but no route is recorded for its answer.
uint16_t MainServerClient::SearchUsers(uint16_t page, uint16_t value, std::string_view a, std::string_view b,
                                       Hwnd reply_window) {
  Request r(DirectoryCommand::kSearchUsers);
  r.U16(page).U16(value).Str(a).Str(b);
  return SendRouted(r, reply_window);
}

uint16_t MainServerClient::SendNotice(std::string_view notice_id, uint16_t recipient_kind,
                                      std::string_view recipients, std::string_view text, Hwnd reply_window) {
  Request r(DirectoryCommand::kSendNotice);
  r.Str(notice_id).U16(recipient_kind).Str(recipients).Str(text);
  // Tested before notices_ is touched, so that a notice that cannot be sent does not push out one
  // that is still waiting.
  if (!r.ok()) return 0;
  if (reply_window == kNoWindow) return Send(r);
  MutexLock lock(&routes_mu_);
  // An id that is already waiting reuses its own entry and needs no room. For a new id in a full
  // table the entry with the lowest serial goes; the map is sorted by id, not by age, so it takes
  // a scan. With serials 5, 2 and 9, the entry with 2 is erased.
  if (notices_.size() >= kMaxPendingNotices && notices_.find(notice_id) == notices_.end()) {
    auto oldest = notices_.begin();
    for (auto it = notices_.begin(); it != notices_.end(); ++it) {
      if (it->second.serial < oldest->second.serial) oldest = it;
    }
    notices_.erase(oldest);
  }
  // The key is known before sending, so the entry goes in first. Sending an id again replaces its
  // window and gives it a new serial, which makes it the youngest.
  notices_[std::string(notice_id)] = PendingNotice{reply_window, ++notice_serial_};
  uint16_t seq = Send(r);
  // No reply can come for a notice that never left; its entry would take up a place until it was
  // pushed out.
  if (seq == 0) notices_.erase(std::string(notice_id));
  return seq;
}

uint16_t MainServerClient::ReportMachineId() {
  Request r(DirectoryCommand::kReportMachineId);
  r.Str(MacAddressText());
  return Send(r);
}

uint16_t MainServerClient::ModifyUserInfo(std::string_view user_xml, Hwnd reply_window) {
  Request r(DirectoryCommand::kModifyUserInfo);
  r.Str(user_xml);
  return SendRouted(r, reply_window);
}

uint16_t MainServerClient::CheckVersion(uint32_t version) {
  Request r(DirectoryCommand::kCheckVersion);
  r.U32(version);
  return Send(r);
}

// The body order differs from the parameters: empty_text follows value, and new_password goes
// before user_xml. Neighbouring strings share a type, so the compiler would not notice a swap.
uint16_t MainServerClient::ActivateUser(uint16_t value, uint32_t user_index, uint32_t sub_user_index,
                                        std::string_view empty_text, std::string_view user_xml,
                                        std::string_view new_password, Hwnd reply_window) {
  Request r(DirectoryCommand::kActivateUser);
  r.U16(value).Str(empty_text).U32(user_index).U32(sub_user_index).Str(new_password).Str(user_xml);
  return SendRouted(r, reply_window);
}

uint16_t MainServerClient::Request5(std::string_view a, std::string_view b, std::string_view c) {
  Request r(DirectoryCommand::kRequest5);
  r.Str(a).Str(b).Str(c);
  return Send(r);
}

uint16_t MainServerClient::RequestChannelList(uint16_t group_id) {
  Request r(DirectoryCommand::kRequestChannelList);
  r.U16(group_id);
  return Send(r);
}

// Everything must fit one datagram, since a request is a single fragment. With a name of 32 bytes
// (35 on the wire), empty topic and extra (3 each) and the count (2), 1397 of 1440 bytes remain,
// which is room for 349 ids; with 350 nothing is sent and 0 is returned.
uint16_t MainServerClient::CreateConference(std::string_view name, std::string_view topic,
                                            const std::set<uint32_t>& user_ids, std::string_view extra) {
  Request r(DirectoryCommand::kCreateConference);
  r.Str(name).Str(topic).Uids(user_ids).Str(extra);
  return Send(r);
}

// request_seq is the one that came with the invitation, so whoever takes the invitation must keep
// it until the answer is given.
uint16_t MainServerClient::AnswerInvitation(uint16_t result, std::string_view name, uint16_t request_seq) {
  Request r(DirectoryCommand::kAnswerInvitation);
  r.U16(result).Str(name);
  return SendAsReply(r, request_seq);
}

// Closes nothing here; the conference's session is told when reply 70 names it.
uint16_t MainServerClient::LeaveConference(std::string_view name) {
  Request r(DirectoryCommand::kLeaveConference);
  r.Str(name);
  return Send(r);
}

uint16_t MainServerClient::Request71(std::string_view text) {
  Request r(DirectoryCommand::kRequest71);
  r.Str(text);
  return Send(r);
}

// An empty set is sent as well, with count 0.
uint16_t MainServerClient::InviteToConference(std::string_view name, const std::set<uint32_t>& user_ids) {
  Request r(DirectoryCommand::kInviteToConference);
  r.Str(name).Uids(user_ids);
  return Send(r);
}

}  // namespace miravo
