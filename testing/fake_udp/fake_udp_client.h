// A UDP object for unit tests of the layers above the socket library. It opens nothing:
// it records every Open, OpenViaProxy, Close and SendTo, answers with results the test
// chose, and lets the test hand datagrams to the sink synchronously on the test's thread.
// Handles are real library handles, so ZqGetSkName answers the fake local address and port
// for them. `FakeUdpFactory` makes ZqCreateClientUdp hand out such objects while it lives.
//
// Threading: every operation may be called from any thread (the recorder has a lock);
// `Deliver` calls the sink on the caller's thread without that lock.
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/net/zq_net.h"

namespace miravo {

class FakeUdpClient final : public ZqUdpClient {
 public:
  struct OpenCall {
    bool via_proxy = false;
    std::string local_addr;
    uint16_t local_port = 0;
    int proxy_type = 0;
    std::string proxy_addr;
    uint16_t proxy_port = 0;
    std::string user;
    std::string password;
    int32_t result = kZqOk;
    ZqSocket handle = 0;  // 0 when the open failed
  };
  struct Datagram {
    ZqSocket handle = 0;
    uint32_t addr = 0;  // network order
    uint16_t port = 0;  // host order
    std::vector<uint8_t> data;
  };

  FakeUdpClient();
  // The test owns the object: Release only marks it released.
  ~FakeUdpClient() override;
  FakeUdpClient(const FakeUdpClient&) = delete;
  FakeUdpClient& operator=(const FakeUdpClient&) = delete;

  // ZqUdpClient.
  void Release() override;
  int32_t Open(const char* local_addr, uint16_t port, ZqSocket* handle) override;
  void Close(ZqSocket handle) override;
  int32_t SendTo(ZqSocket handle, uint32_t addr, uint16_t port, const uint8_t* data, uint32_t length) override;
  void SetSink(DatagramSink* sink) override;
  int32_t OpenViaProxy(const char* local_addr, uint16_t port, ZqSocket* handle, int proxy_type,
                       const char* proxy_addr, uint16_t proxy_port, const char* user,
                       const char* password) override;
  // Records the size asked and grants it up to the cap of SetReceiveBufferCap; -1 for a
  // handle that is not open.
  int32_t SetReceiveBuffer(ZqSocket handle, int32_t bytes) override;

  // Test controls. Opens answer `result` from now on (kZqOk by default); a failed open
  // writes no handle. Sends answer their length, or -1 after FailSends(true); they are
  // recorded either way, but only on a handle that is open.
  void SetOpenResult(int32_t result);
  void FailSends(bool fail);
  // The local address (network order) and port that ZqGetSkName reports for handles
  // opened from now on; by default 127.0.0.1 and 40000 + n for the n-th open.
  void SetLocalName(uint32_t addr, uint16_t port);
  // The most receive buffer SetReceiveBuffer grants from now on (by default any size).
  void SetReceiveBufferCap(int32_t bytes);

  // Hands one datagram to the sink now, on this thread. False when no sink is set or the
  // handle is not open.
  bool Deliver(ZqSocket handle, uint32_t addr, uint16_t port, const std::vector<uint8_t>& data);

  // What happened so far.
  std::vector<OpenCall> opens() const;
  std::vector<Datagram> sent() const;
  std::vector<Datagram> TakeSent();
  std::vector<ZqSocket> closed() const;
  // Sizes asked with SetReceiveBuffer, in order.
  std::vector<int32_t> receive_buffers_asked() const;
  std::vector<ZqSocket> open_handles() const;
  DatagramSink* sink() const;
  bool released() const;

 private:
  class Name;
  int32_t RecordOpen(OpenCall call, ZqSocket* handle);

  mutable Mutex mu_;
  DatagramSink* sink_ GUARDED_BY(mu_) = nullptr;
  bool released_ GUARDED_BY(mu_) = false;
  int32_t open_result_ GUARDED_BY(mu_) = kZqOk;
  bool fail_sends_ GUARDED_BY(mu_) = false;
  int32_t receive_buffer_cap_ GUARDED_BY(mu_) = INT32_MAX;
  std::vector<int32_t> receive_buffers_asked_ GUARDED_BY(mu_);
  uint32_t local_addr_ GUARDED_BY(mu_);
  uint16_t local_port_ GUARDED_BY(mu_) = 0;  // 0: 40000 + n
  std::vector<OpenCall> opens_ GUARDED_BY(mu_);
  std::vector<Datagram> sent_ GUARDED_BY(mu_);
  std::vector<ZqSocket> closed_ GUARDED_BY(mu_);
  std::vector<std::pair<ZqSocket, std::shared_ptr<Name>>> open_ GUARDED_BY(mu_);
};

// While alive, ZqCreateClientUdp answers new FakeUdpClient objects that this factory owns
// (they live until the factory goes, whether or not the code under test released them).
// One factory at a time; create and destroy it on the test's thread.
class FakeUdpFactory {
 public:
  FakeUdpFactory();
  ~FakeUdpFactory();
  FakeUdpFactory(const FakeUdpFactory&) = delete;
  FakeUdpFactory& operator=(const FakeUdpFactory&) = delete;

  // The next `count` creations answer null.
  void FailNextCreates(int count);
  // Objects created from now on grant at most `bytes` of receive buffer.
  void SetReceiveBufferCap(int32_t bytes);
  // Objects handed out so far, oldest first (borrowed for the factory's life).
  std::vector<FakeUdpClient*> clients() const;
  FakeUdpClient* last() const;

 private:
  static ZqUdpClient* Create(void* ctx);

  mutable Mutex mu_;
  int fail_count_ GUARDED_BY(mu_) = 0;
  int32_t receive_buffer_cap_ GUARDED_BY(mu_) = INT32_MAX;
  std::vector<std::unique_ptr<FakeUdpClient>> clients_ GUARDED_BY(mu_);
};

}  // namespace miravo
