// Feeds a script of datagrams, clock steps, ticks and sends to the transport's receive
// path (duplicate table, acknowledgements, reassembly) and its resend table. The datagrams
// come from the server's address, as the socket library hands them over.
//
// Script records, one after the other (a record cut short by the end of the input ends it):
//   op % 4 == 0: datagram: u16 big-endian length L (taken modulo 1500), then L bytes; from
//                the server's port, or from another port when op & 0x80
//   op % 4 == 1: clock step of (next byte) * 250 ms
//   op % 4 == 2: tick with the next byte as tick number
//   op % 4 == 3: send a request: u16 length L (modulo 4000), then min(L, rest) bytes padded
//                with zeros (a command of 0xFFFF becomes 0xFFFE); reliable when op & 0x10
//
// Checks: whole messages are delivered with a length the protocol allows (a single datagram
// at most 1460 bytes; a joined one at most 20 + count * 1440 with count >= 2 in its header);
// every datagram from the server of 20 to 1460 bytes is acknowledged once and nothing else
// is; an acknowledgement echoes the datagram's header with command 0xFFFF; the resend table
// never holds more than the reliable datagrams sent.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"

#include "base/clock.h"
#include "core/net/server_packet.h"
#include "core/net/udp_transport.h"

namespace {

constexpr uint32_t kServerAddr = 0x0100007F;
constexpr uint16_t kServerPort = 9000;
constexpr int kMaxRecords = 512;  // keeps one input fast

void Check(bool ok) {
  if (!ok) std::abort();
}

class FuzzUdp final : public miravo::ZqUdpClient {
 public:
  void Release() override { delete this; }
  int32_t Open(const char*, uint16_t, miravo::ZqSocket* handle) override {
    *handle = 1;
    return miravo::kZqOk;
  }
  void Close(miravo::ZqSocket) override {}
  int32_t SendTo(miravo::ZqSocket, uint32_t, uint16_t port, const uint8_t* data, uint32_t length) override {
    Check(length >= 20 && length <= miravo::kMaxDatagram);
    const bool ack = data[2] == 0xFF && data[3] == 0xFF;
    if (ack) {
      Check(length == 20 && port == kServerPort);
      Check(std::memcmp(data + 4, last_received + 4, 16) == 0 && std::memcmp(data, last_received, 2) == 0);
      ++acks;
    } else {
      ++datagrams;
    }
    return static_cast<int32_t>(length);
  }
  void SetSink(miravo::DatagramSink* s) override { sink = s; }
  int32_t OpenViaProxy(const char*, uint16_t, miravo::ZqSocket* h, int, const char*, uint16_t, const char*,
                       const char*) override {
    return Open(nullptr, 0, h);
  }

  miravo::DatagramSink* sink = nullptr;
  uint8_t last_received[20] = {};
  size_t acks = 0;
  size_t datagrams = 0;
};

class CheckingSink final : public miravo::PacketSink {
 public:
  void OnPacket(const uint8_t* data, uint32_t length) override {
    Check(length >= 20);
    const uint8_t count = data[miravo::kHeaderFragmentCountOffset];
    if (count < 2) {
      Check(length <= miravo::kMaxDatagram);
    } else {
      Check(length <= 20u + count * miravo::kFragmentBody);
    }
    std::vector<uint8_t> copy(data, data + length);  // ASan: every byte readable
    (void)copy;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  miravo::FakeClock clock(1000000);
  auto* udp = new FuzzUdp();
  miravo::UdpTransport::Deps deps;
  deps.clock = &clock;
  deps.udp = udp;
  deps.resolve = [](const std::string&) { return kServerAddr; };
  deps.pause = [] {};
  miravo::UdpTransport transport(std::move(deps));
  CheckingSink sink;
  transport.SetSink(&sink);
  Check(transport.OpenDirect("", 0) == miravo::kZqOk);
  Check(transport.SetServer("server", kServerPort) == 0);

  size_t pos = 0;
  size_t expected_acks = 0;
  size_t reliable_sent = 0;
  auto left = [&] { return size - pos; };
  for (int record = 0; record < kMaxRecords && left() >= 1; ++record) {
    const uint8_t op = data[pos++];
    switch (op % 4) {
      case 0: {
        if (left() < 2) return 0;
        size_t length = size_t{miravo::LoadBe16(data + pos)} % 1500;
        pos += 2;
        if (length > left()) length = left();
        std::vector<uint8_t> datagram(data + pos, data + pos + length);  // exact size for ASan
        pos += length;
        const bool other_port = (op & 0x80) != 0;
        const bool from_server_sized = !other_port && length >= 20 && length <= miravo::kMaxDatagram;
        const bool is_ack = length >= 4 && datagram[2] == 0xFF && datagram[3] == 0xFF;
        if (from_server_sized && !is_ack) {
          ++expected_acks;
          std::memcpy(udp->last_received, datagram.data(), 20);
        }
        udp->sink->OnReceive(1, kServerAddr, other_port ? kServerPort + 1 : kServerPort, datagram.data(),
                             static_cast<uint32_t>(datagram.size()));
        Check(udp->acks == expected_acks);
        break;
      }
      case 1:
        if (left() < 1) return 0;
        clock.AdvanceMs(static_cast<int64_t>(data[pos++]) * 250);
        break;
      case 2:
        if (left() < 1) return 0;
        transport.Tick(data[pos++]);
        break;
      case 3: {
        if (left() < 2) return 0;
        const size_t length = size_t{miravo::LoadBe16(data + pos)} % 4000;
        pos += 2;
        std::vector<uint8_t> message(length, 0);
        const size_t take = length < left() ? length : left();
        if (take > 0) std::memcpy(message.data(), data + pos, take);
        pos += take;
        // The caller's command goes out as written; 0xFFFF would read as an acknowledgement.
        if (length >= 4 && message[2] == 0xFF && message[3] == 0xFF) message[3] = 0xFE;
        const bool reliable = (op & 0x10) != 0;
        const uint16_t seq = transport.SendRequest(message.data(), static_cast<uint32_t>(message.size()), reliable);
        Check((seq == 0) == (length < 20));
        if (reliable && seq != 0) {
          reliable_sent += length <= miravo::kMaxDatagram ? 1 : (length - 20 + miravo::kFragmentBody - 1) / miravo::kFragmentBody;
        }
        break;
      }
    }
    Check(transport.PendingCount() <= reliable_sent);
  }
  transport.SetSink(nullptr);
  return 0;
}
