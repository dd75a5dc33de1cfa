// Feeds arbitrary datagrams to PacketCodec in read mode. The first input byte picks the
// sequence of field reads (so every field kind meets every offset); the rest is the
// datagram. Whatever the codec reads is written again into a send buffer and must read
// back the same.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/net/packet_codec.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using miravo::CodecMode;
  using miravo::PacketCodec;
  if (size == 0 || size > miravo::kLargePacketSize + 1) return 0;
  uint8_t script = data[0];
  // An exact-size heap copy so that the sanitizer sees any read past the datagram.
  std::vector<uint8_t> datagram(data + 1, data + size);
  const auto length = static_cast<uint32_t>(datagram.size());

  PacketCodec in;
  bool attached = in.Attach(datagram.empty() ? nullptr : datagram.data(), length, CodecMode::kRead);
  Check(attached == (length >= miravo::kPacketHeaderSize));

  uint8_t out_buf[miravo::kLargePacketSize * 2] = {};
  PacketCodec out;
  Check(out.Attach(out_buf, sizeof(out_buf), CodecMode::kWrite));
  out.SetCommand(in.Command());

  struct Field {
    int kind;
    uint32_t number;
    miravo::Id16 id;
    std::string text;
  };
  std::vector<Field> fields;
  for (int step = 0; step < 64 && !in.failed(); ++step) {
    int kind = (script >> (2 * (step % 4))) & 3;
    if (step % 8 >= 4) kind += 2;  // kinds 0-5 over the eight steps of a round
    Field f{kind, 0, {}, {}};
    uint32_t before = in.Position();
    switch (kind) {
      case 0: f.number = in.ReadU8(); break;
      case 1: f.number = in.ReadU16(); break;
      case 2: f.number = in.ReadU32(); break;
      case 3: f.id = in.ReadId16(); break;
      case 4: f.text = in.ReadString(); break;
      default: {
        uint8_t block[64];
        uint32_t n = in.ReadBlock(block, sizeof(block));
        Check(n <= sizeof(block));
        f.text.assign(reinterpret_cast<char*>(block), n);
        break;
      }
    }
    Check(in.Position() <= in.Capacity());
    Check(in.Position() >= before);
    if (in.failed()) break;
    if (kind == 5 && in.Position() == before) break;  // oversized block: refused, not consumed
    fields.push_back(f);
  }

  for (const Field& f : fields) {
    switch (f.kind) {
      case 0: Check(out.WriteU8(static_cast<uint8_t>(f.number))); break;
      case 1: Check(out.WriteU16(static_cast<uint16_t>(f.number))); break;
      case 2: Check(out.WriteU32(f.number)); break;
      case 3: Check(out.WriteId16(f.id)); break;
      case 4: Check(out.WriteString(f.text)); break;
      default: {
        uint8_t count[2] = {static_cast<uint8_t>(f.text.size() >> 8), static_cast<uint8_t>(f.text.size())};
        Check(out.WriteBytes(count, 2));
        Check(out.WriteBytes(f.text.data(), static_cast<uint32_t>(f.text.size())));
        break;
      }
    }
  }

  PacketCodec back;
  Check(back.Attach(out_buf, out.Length(), CodecMode::kRead));
  Check(back.Command() == in.Command());
  for (const Field& f : fields) {
    switch (f.kind) {
      case 0: Check(back.ReadU8() == f.number); break;
      case 1: Check(back.ReadU16() == f.number); break;
      case 2: Check(back.ReadU32() == f.number); break;
      case 3: Check(back.ReadId16() == f.id); break;
      case 4: Check(back.ReadString() == f.text); break;
      default: {
        uint8_t block[64];
        uint32_t n = back.ReadBlock(block, sizeof(block));
        Check(std::string(reinterpret_cast<char*>(block), n) == f.text);
        break;
      }
    }
  }
  Check(!back.failed() && back.Remaining() == 0);
  return 0;
}
