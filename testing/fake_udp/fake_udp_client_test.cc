/*
 * Exercises the UDP fake alone and through the library's own entry points. The first test walks
 * one client from opening to release, with a sink that answers from inside its callback. The
 * second covers failed opens and chosen local names, and the third shows that the creation hook
 * works only while a factory exists.
 */
#include "testing/fake_udp/fake_udp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace miravo {
namespace {

// Keeps each payload as text and sends it back to where it came from. It would deadlock on a
// non-recursive lock if the fake called it while holding its own.
class EchoingSink : public DatagramSink {
 public:
  explicit EchoingSink(ZqUdpClient* client) : client_(client) {}
  void OnReceive(ZqSocket handle, uint32_t addr, uint16_t port, const uint8_t* data, uint32_t length) override {
    got.emplace_back(reinterpret_cast<const char*>(data), length);
    // Sinks answer from inside the callback; the fake must allow it.
    client_->SendTo(handle, addr, port, data, length);
  }
  std::vector<std::string> got;

 private:
  ZqUdpClient* client_;
};

TEST(FakeUdpClientTest, RecordsOpensSendsAndClosesAndDeliversOnTheCallersThread) {
  FakeUdpClient fake;
  EchoingSink sink(&fake);
  fake.SetSink(&sink);
  ZqSocket direct = 0, proxied = 0;
  ASSERT_EQ(fake.Open("", 0, &direct), kZqOk);
  ASSERT_EQ(fake.OpenViaProxy("", 0, &proxied, kZqProxySocks5, "10.0.0.1", 1080, "u", "p"), kZqOk);
  EXPECT_NE(direct, proxied);
  ASSERT_EQ(fake.opens().size(), 2u);
  EXPECT_FALSE(fake.opens()[0].via_proxy);
  EXPECT_TRUE(fake.opens()[1].via_proxy);
  EXPECT_EQ(fake.opens()[1].proxy_addr, "10.0.0.1");
  EXPECT_EQ(fake.opens()[1].proxy_port, 1080);
  EXPECT_EQ(fake.opens()[1].user, "u");
  EXPECT_EQ(fake.opens()[1].password, "p");
  uint16_t port = 0;
  // The address pointer may be null here; the fake's name source skips an output that is not
  // wanted.
  EXPECT_TRUE(ZqGetSkName(direct, nullptr, &port));
  EXPECT_NE(port, 0);

  const std::vector<uint8_t> bytes = {1, 2, 3};
  ASSERT_TRUE(fake.Deliver(direct, htonl(0x0A000002), 7000, bytes));
  ASSERT_EQ(sink.got.size(), 1u);  // synchronously
  // The queued datagram is the sink's echo, so the callback and its SendTo had both finished when
  // Deliver returned.
  const auto sent = fake.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].handle, direct);
  EXPECT_EQ(sent[0].addr, htonl(0x0A000002));
  EXPECT_EQ(sent[0].port, 7000);
  EXPECT_EQ(sent[0].data, bytes);
  EXPECT_TRUE(fake.sent().empty());

  fake.FailSends(true);
  EXPECT_EQ(fake.SendTo(direct, 1, 2, bytes.data(), 3), -1);
  // TakeSent emptied the record above, so the one entry is the send that was told to fail.
  EXPECT_EQ(fake.sent().size(), 1u);  // recorded although it "failed"
  fake.Close(direct);
  EXPECT_EQ(fake.closed(), std::vector<ZqSocket>{direct});
  EXPECT_FALSE(ZqGetSkName(direct, nullptr, &port));
  // The sink is still set here, so the refusal comes from the closed handle.
  EXPECT_FALSE(fake.Deliver(direct, 1, 2, bytes));
  EXPECT_EQ(fake.SendTo(direct, 1, 2, bytes.data(), 3), -1);
  EXPECT_EQ(fake.open_handles(), std::vector<ZqSocket>{proxied});

  fake.SetSink(nullptr);
  // The proxied handle is still open, so this time the missing sink is the cause.
  EXPECT_FALSE(fake.Deliver(proxied, 1, 2, bytes));
  fake.Release();
  EXPECT_TRUE(fake.released());
}

TEST(FakeUdpClientTest, FailedOpensWriteNoHandleAndChosenNamesAreReported) {
  FakeUdpClient fake;
  fake.SetOpenResult(kZqErrAddrInUse);
  // An arbitrary start value, which shows that a failed open leaves the caller's variable alone.
  ZqSocket handle = 99;
  EXPECT_EQ(fake.Open("", 0, &handle), kZqErrAddrInUse);
  EXPECT_EQ(handle, 99u);
  EXPECT_EQ(fake.opens().back().handle, 0u);
  fake.SetOpenResult(kZqOk);
  // Takes effect for the next open, because the name is fixed when the handle is made.
  fake.SetLocalName(htonl(0xC0A80001), 5555);
  ASSERT_EQ(fake.Open("", 0, &handle), kZqOk);
  uint32_t addr = 0;
  uint16_t port = 0;
  ASSERT_TRUE(ZqGetSkName(handle, &addr, &port));
  EXPECT_EQ(addr, htonl(0xC0A80001));
  EXPECT_EQ(port, 5555);
}

TEST(FakeUdpClientTest, TheFactoryMakesTheLibraryHandOutFakes) {
  {
    FakeUdpFactory factory;
    // The first creation uses up the one failure, which is why clients() holds a single object
    // after two calls.
    factory.FailNextCreates(1);
    EXPECT_EQ(ZqCreateClientUdp(), nullptr);
    ZqUdpClient* client = ZqCreateClientUdp();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(factory.clients().size(), 1u);
    EXPECT_EQ(factory.last(), client);
    // The factory still owns the client after Release, so reading it through last() is valid.
    client->Release();
    EXPECT_TRUE(factory.last()->released());
  }
  // Without a factory the library makes real objects again.
  ZqUdpClient* real = ZqCreateClientUdp();
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(dynamic_cast<FakeUdpClient*>(real), nullptr);
  real->Release();
}

}  // namespace
}  // namespace miravo
