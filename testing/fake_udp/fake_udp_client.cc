/*
 * Stands in for the UDP library: opens, closes and sends end up in vectors under one mutex, and a
 * test reads them back as copies. An open that succeeds takes a real library handle and registers
 * a local name for it, and open_ lists the handles that sends, deliveries and buffer requests
 * accept until Close removes them. Incoming traffic goes the other way, from Deliver to the sink.
 * The factory installs a creation hook with itself as context, and the clients made through it
 * stay in its own list.
 */
#include "testing/fake_udp/fake_udp_client.h"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/net/socket_table.h"
#include "platform/net/udp_client.h"

namespace miravo {

// Answers a name lookup with the address and port fixed when the handle was opened. Both are
// const, so a lookup needs no lock, and a later SetLocalName does not change handles already open.
class FakeUdpClient::Name final : public net_internal::LocalNameSource {
 public:
  Name(uint32_t addr, uint16_t port) : addr_(addr), port_(port) {}
  bool LocalName(uint32_t* addr, uint16_t* port) override {
    if (addr != nullptr) *addr = addr_;
    if (port != nullptr) *port = port_;
    return true;
  }

 private:
  const uint32_t addr_;
  const uint16_t port_;
};

// The address is kept in network order, hence the htonl.
FakeUdpClient::FakeUdpClient() : local_addr_(htonl(INADDR_LOOPBACK)) {}

FakeUdpClient::~FakeUdpClient() {
  MutexLock lock(&mu_);
  // Handles the test left open are unregistered here, so their names do not outlive this object in
  // the library's table.
  for (const auto& [handle, name] : open_) net_internal::UnregisterLocalName(handle);
}

void FakeUdpClient::Release() {
  MutexLock lock(&mu_);
  released_ = true;
  // Dropping the sink makes a later Deliver answer false. The records stay readable, since the
  // object itself lives on.
  sink_ = nullptr;
}

// Common end of Open and OpenViaProxy: settles the result, makes the handle and stores the call,
// failed or not.
int32_t FakeUdpClient::RecordOpen(OpenCall call, ZqSocket* handle) {
  MutexLock lock(&mu_);
  call.result = open_result_;
  if (open_result_ == kZqOk && handle != nullptr) {
    call.handle = net_internal::NewSocketHandle();
    // opens_ does not hold this call yet but does count failed ones: the first open gets 40000,
    // and an open after one failure gets 40001.
    uint16_t port = local_port_ != 0 ? local_port_ : static_cast<uint16_t>(40000 + opens_.size());
    auto name = std::make_shared<Name>(local_addr_, port);
    net_internal::RegisterLocalName(call.handle, name);
    open_.emplace_back(call.handle, std::move(name));
    *handle = call.handle;
  } else if (handle == nullptr) {
    // A null handle pointer overrides whatever result the test chose, and the call is still
    // recorded.
    call.result = kZqErrInvalid;
  }
  opens_.push_back(call);
  return call.result;
}

int32_t FakeUdpClient::Open(const char* local_addr, uint16_t port, ZqSocket* handle) {
  OpenCall call;
  // A std::string must not be built from a null pointer, so null is recorded as empty text.
  call.local_addr = local_addr != nullptr ? local_addr : "";
  call.local_port = port;
  return RecordOpen(std::move(call), handle);
}

int32_t FakeUdpClient::OpenViaProxy(const char* local_addr, uint16_t port, ZqSocket* handle, int proxy_type,
                                    const char* proxy_addr, uint16_t proxy_port, const char* user,
                                    const char* password) {
  OpenCall call;
  call.via_proxy = true;
  call.local_addr = local_addr != nullptr ? local_addr : "";
  call.local_port = port;
  call.proxy_type = proxy_type;
  call.proxy_addr = proxy_addr != nullptr ? proxy_addr : "";
  call.proxy_port = proxy_port;
  call.user = user != nullptr ? user : "";
  call.password = password != nullptr ? password : "";
  return RecordOpen(std::move(call), handle);
}

void FakeUdpClient::Close(ZqSocket handle) {
  MutexLock lock(&mu_);
  // Recorded before the lookup, so closing an unknown handle, or the same one twice, also shows up
  // in closed().
  closed_.push_back(handle);
  auto it = std::find_if(open_.begin(), open_.end(), [&](const auto& e) { return e.first == handle; });
  if (it == open_.end()) return;
  net_internal::UnregisterLocalName(handle);
  open_.erase(it);
}

int32_t FakeUdpClient::SendTo(ZqSocket handle, uint32_t addr, uint16_t port, const uint8_t* data,
                              uint32_t length) {
  MutexLock lock(&mu_);
  bool is_open = std::any_of(open_.begin(), open_.end(), [&](const auto& e) { return e.first == handle; });
  // These refusals leave no record. Null data with length 0 passes and is recorded as an empty
  // datagram.
  if (!is_open || (data == nullptr && length > 0)) return -1;
  Datagram datagram;
  datagram.handle = handle;
  datagram.addr = addr;
  datagram.port = port;
  datagram.data.assign(data, data + length);
  sent_.push_back(std::move(datagram));
  return fail_sends_ ? -1 : static_cast<int32_t>(length);
}

void FakeUdpClient::SetSink(DatagramSink* sink) {
  MutexLock lock(&mu_);
  sink_ = sink;
}

void FakeUdpClient::SetOpenResult(int32_t result) {
  MutexLock lock(&mu_);
  open_result_ = result;
}

void FakeUdpClient::FailSends(bool fail) {
  MutexLock lock(&mu_);
  fail_sends_ = fail;
}

void FakeUdpClient::SetLocalName(uint32_t addr, uint16_t port) {
  MutexLock lock(&mu_);
  local_addr_ = addr;
  local_port_ = port;
}

bool FakeUdpClient::Deliver(ZqSocket handle, uint32_t addr, uint16_t port, const std::vector<uint8_t>& data) {
  DatagramSink* sink = nullptr;
  {
    MutexLock lock(&mu_);
    bool is_open = std::any_of(open_.begin(), open_.end(), [&](const auto& e) { return e.first == handle; });
    if (!is_open) return false;
    // The sink is copied under the lock but called after it is released, because a sink may call
    // SendTo, which takes the same lock. SetSink does not wait for a running callback, so the sink
    // must outlive it.
    sink = sink_;
  }
  if (sink == nullptr) return false;
  sink->OnReceive(handle, addr, port, data.data(), static_cast<uint32_t>(data.size()));
  return true;
}

std::vector<FakeUdpClient::OpenCall> FakeUdpClient::opens() const {
  MutexLock lock(&mu_);
  return opens_;
}

std::vector<FakeUdpClient::Datagram> FakeUdpClient::sent() const {
  MutexLock lock(&mu_);
  return sent_;
}

std::vector<FakeUdpClient::Datagram> FakeUdpClient::TakeSent() {
  MutexLock lock(&mu_);
  std::vector<Datagram> out;
  // Swapping under one lock means that a datagram sent at the same time lands in this batch or the
  // next, not in both and not in neither.
  out.swap(sent_);
  return out;
}

std::vector<ZqSocket> FakeUdpClient::closed() const {
  MutexLock lock(&mu_);
  return closed_;
}

int32_t FakeUdpClient::SetReceiveBuffer(ZqSocket handle, int32_t bytes) {
  MutexLock lock(&mu_);
  const bool open = std::any_of(open_.begin(), open_.end(), [&](const auto& e) { return e.first == handle; });
  if (!open) return -1;
  // The size is recorded as asked, before the cap: with a cap of 1000, asking 5000 records 5000
  // and answers 1000.
  receive_buffers_asked_.push_back(bytes);
  return std::min(bytes, receive_buffer_cap_);
}

void FakeUdpClient::SetReceiveBufferCap(int32_t bytes) {
  MutexLock lock(&mu_);
  receive_buffer_cap_ = bytes;
}

std::vector<int32_t> FakeUdpClient::receive_buffers_asked() const {
  MutexLock lock(&mu_);
  return receive_buffers_asked_;
}

std::vector<ZqSocket> FakeUdpClient::open_handles() const {
  MutexLock lock(&mu_);
  std::vector<ZqSocket> out;
  for (const auto& e : open_) out.push_back(e.first);
  return out;
}

DatagramSink* FakeUdpClient::sink() const {
  MutexLock lock(&mu_);
  return sink_;
}

bool FakeUdpClient::released() const {
  MutexLock lock(&mu_);
  return released_;
}

FakeUdpFactory::FakeUdpFactory() { net_internal::SetUdpCreateHook(&FakeUdpFactory::Create, this); }

// The hook holds a raw pointer to this factory, so it is cleared before the members are destroyed.
FakeUdpFactory::~FakeUdpFactory() { net_internal::SetUdpCreateHook(nullptr, nullptr); }

// Sets the counter rather than adding to it: 2 followed by 1 leaves one failure.
void FakeUdpFactory::FailNextCreates(int count) {
  MutexLock lock(&mu_);
  fail_count_ = count;
}

void FakeUdpFactory::SetReceiveBufferCap(int32_t bytes) {
  MutexLock lock(&mu_);
  receive_buffer_cap_ = bytes;
}

std::vector<FakeUdpClient*> FakeUdpFactory::clients() const {
  MutexLock lock(&mu_);
  std::vector<FakeUdpClient*> out;
  for (const auto& c : clients_) out.push_back(c.get());
  return out;
}

FakeUdpClient* FakeUdpFactory::last() const {
  MutexLock lock(&mu_);
  return clients_.empty() ? nullptr : clients_.back().get();
}

ZqUdpClient* FakeUdpFactory::Create(void* ctx) {
  auto* self = static_cast<FakeUdpFactory*>(ctx);
  MutexLock lock(&self->mu_);
  if (self->fail_count_ > 0) {
    --self->fail_count_;
    return nullptr;
  }
  self->clients_.push_back(std::make_unique<FakeUdpClient>());
  // The cap is copied at creation, so a later change on the factory does not reach clients already
  // handed out.
  self->clients_.back()->SetReceiveBufferCap(self->receive_buffer_cap_);
  // The raw pointer stays valid when the vector grows, because only the unique_ptr moves and not
  // the client.
  return self->clients_.back().get();
}

}  // namespace miravo
