/*
 * Pins the codec's wire format and its behaviour at the edges of a buffer. Expected messages are
 * spelled out byte by byte with Header and Concat, so an encoding mistake cannot hide behind a
 * matching decoding mistake. Writer and Reader own the buffer that their codec points into and
 * attach it on construction. One sample message serves both directions: it is decoded at every
 * possible cut, and the writer must reproduce it exactly.
 */
#include "engine/net/packet_codec.h"

#include <cstring>
#include <vector>

#include "gtest/gtest.h"

namespace miravo {
namespace {

using Bytes = std::vector<uint8_t>;

// The command goes in high byte first: Header(0x0102, 3) is nine zero bytes, then 01 02 03.
Bytes Header(uint16_t cmd, uint8_t ret = 0, uint8_t flag = 0) {
  return {0, 0, 0, 0, 0, 0, 0, 0, flag, static_cast<uint8_t>(cmd >> 8), static_cast<uint8_t>(cmd), ret};
}

// `a` is taken by value, so the caller's vector stays as it was while the copy grows.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A codec in write mode over a zeroed buffer of `size` bytes.
struct Writer {
  // The codec keeps a raw pointer into `buffer`, so the vector must not be resized afterwards.
  // PacketCodec cannot be copied, hence neither can Writer, and no copy can end up pointing into
  // another object's buffer.
  explicit Writer(uint32_t size) : buffer(size, 0) { EXPECT_TRUE(codec.Attach(buffer.data(), size, CodecMode::kWrite)); }
  // In write mode Length() is 12 plus the position, so the unused tail of the buffer is left out.
  Bytes Sent() const { return Bytes(buffer.begin(), buffer.begin() + codec.Length()); }
  Bytes buffer;
  PacketCodec codec;
};

// A codec in read mode over a copy of `bytes`.
struct Reader {
  explicit Reader(Bytes bytes) : buffer(std::move(bytes)) {
    // Takes the pointer from the member, after the move, so it refers to the storage this object
    // owns.
    EXPECT_TRUE(codec.Attach(buffer.data(), static_cast<uint32_t>(buffer.size()), CodecMode::kRead));
  }
  Bytes buffer;
  PacketCodec codec;
};

TEST(PacketCodecTest, WritesGoldenBytes) {
  {
    Writer w(kSmallPacketSize);
    w.codec.SetCommand(25);
    EXPECT_EQ(w.Sent(), Header(25)) << "a message without a body is its 12-byte header";
  }
  {
    Writer w(kSmallPacketSize);
    w.codec.SetCommand(0x1234);
    w.codec.SetRet(7);
    Id16 id;
    for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    const uint8_t raw[] = {0xDE, 0xAD};
    EXPECT_TRUE(w.codec.WriteU8(0x42));
    EXPECT_TRUE(w.codec.WriteU16(0xBEEF));
    EXPECT_TRUE(w.codec.WriteU32(0x01020304));
    EXPECT_TRUE(w.codec.WriteId16(id));
    EXPECT_TRUE(w.codec.WriteString("hi"));
    EXPECT_TRUE(w.codec.WriteString(""));
    EXPECT_TRUE(w.codec.WriteBytes(raw, 2));
    // 33 bytes: 1 + 2 + 4 for the integers, 16 for the id, 5 for "hi", 3 for the empty string
    // (count 1 and its zero byte) and 2 raw. That leaves 256 - 12 - 33 = 211 for Remaining().
    Bytes body = {0x42, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8,
                  0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0x00, 0x03, 'h',  'i',  0x00, 0x00, 0x01, 0x00, 0xDE,
                  0xAD};
    EXPECT_EQ(w.Sent(), Concat(Header(0x1234, 7), body));
    EXPECT_EQ(w.codec.Remaining(), kSmallPacketSize - 12 - body.size());
  }
}

TEST(PacketCodecTest, ReadsGoldenBytes) {
  // The string field counts 3 bytes but ends in 'c' instead of zero, which shows that the last
  // counted byte is dropped unseen. The 32 bytes appended next are two ids, 0 to 15 and 16 to 31.
  Bytes body = {0x12, 0x34, 0x7F, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x03, 'a', 'b', 'c', 0x00, 0x02, 'x', 'y'};
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<uint8_t>(i));
  Reader r(Concat(Header(0x0102, 9, kPacketFlagFragment), body));
  EXPECT_EQ(r.codec.Command(), 0x0102);
  EXPECT_EQ(r.codec.Ret(), 9);
  EXPECT_EQ(r.codec.Flags(), kPacketFlagFragment);
  EXPECT_EQ(r.codec.Length(), r.buffer.size());
  EXPECT_EQ(r.codec.ReadU16(), 4660);
  EXPECT_EQ(r.codec.ReadU8(), 0x7F);
  EXPECT_EQ(r.codec.ReadU32(), 0xFFFFFFFEu);
  EXPECT_EQ(r.codec.ReadString(), "ab") << "the counted terminator position is always cut";
  uint8_t block[4] = {};
  EXPECT_EQ(r.codec.ReadBlock(block, sizeof(block)), 2u);
  EXPECT_EQ(std::memcmp(block, "xy", 2), 0);
  Id16 first = r.codec.ReadId16();
  Id16 second = r.codec.ReadId16();
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(first.bytes[i], i);
    EXPECT_EQ(second.bytes[i], 16 + i);
  }
  EXPECT_EQ(r.codec.Remaining(), 0u);
  EXPECT_FALSE(r.codec.failed());

  // The receive side clears the fragment bit in place.
  r.codec.SetFlags(0);
  EXPECT_EQ(r.buffer[8], 0);
}

// The text has 10 bytes, so 15 must be free although only 13 get used. With 14 left the write is
// refused even though the field would fit; with 15 it succeeds, leaves 2 and stores the count 11
// (0x0B).
TEST(PacketCodecTest, WriteStringNeedsFiveBytesBeyondTheText) {
  for (uint32_t left : {14u, 15u}) {
    SCOPED_TRACE(left);
    Writer w(12 + left);
    bool ok = w.codec.WriteString("0123456789");
    EXPECT_EQ(ok, left == 15);
    EXPECT_EQ(w.codec.Position(), ok ? 13u : 0u);
    EXPECT_EQ(w.codec.Remaining(), ok ? 2u : 14u);
    if (ok) {
      EXPECT_EQ(Bytes(w.buffer.begin() + 12, w.buffer.begin() + 15), (Bytes{0x00, 0x0B, '0'}));
    }
  }
}

TEST(PacketCodecTest, RefusedWritesChangeNothing) {
  uint8_t buf[16] = {};
  PacketCodec read_mode;
  // The body has 4 bytes here, enough for WriteU32 and the 4-byte WriteBytes, so those two are
  // refused because of the mode and not for lack of room.
  ASSERT_TRUE(read_mode.Attach(buf, sizeof(buf), CodecMode::kRead));
  PacketCodec full;
  // Three body bytes are fewer than any write in the loop needs; even an empty string asks for 5.
  ASSERT_TRUE(full.Attach(buf, 12 + 3, CodecMode::kWrite));
  PacketCodec detached;
  const Id16 id = Id16::FromString("1");
  for (PacketCodec* c : {&read_mode, &full, &detached}) {
    EXPECT_FALSE(c->WriteU32(1));
    EXPECT_FALSE(c->WriteId16(id));
    EXPECT_FALSE(c->WriteString(""));
    EXPECT_FALSE(c->WriteBytes("abcd", 4));
    EXPECT_EQ(c->Position(), 0u);
    EXPECT_FALSE(c->failed());
  }
  EXPECT_FALSE(read_mode.WriteU8(1));
  EXPECT_TRUE(full.WriteU16(0xAAAA));
  EXPECT_TRUE(full.WriteU8(0xBB));
  EXPECT_FALSE(full.WriteU8(0xCC));
  // buf[15] lies just past the 3-byte body, so its zero shows that the refused 0xCC was not stored
  // there.
  EXPECT_EQ(Bytes(buf + 12, buf + 16), (Bytes{0xAA, 0xAA, 0xBB, 0x00}));
  // Without a buffer the header is absent.
  detached.SetCommand(5);
  EXPECT_EQ(detached.Command(), 0);
  EXPECT_EQ(detached.Length(), 0u);
}

TEST(PacketCodecTest, ReadsPastTheEndFailStickily) {
  struct Case {
    const char* name;
    Bytes body;
    // Captureless lambdas convert to this plain function pointer. Each one reduces its result to a
    // u32, so a single comparison with 0 covers integers, ids, texts and blocks.
    uint32_t (*read)(PacketCodec&);
    uint32_t position_after;  // where the cursor stands after the failed read
  };
  // Fixed-size reads check their whole size first and leave the cursor at 0. Strings and blocks
  // consume the 2-byte count before they find the bytes missing, so they stop at 2. The id case is
  // filled with 1 so that a partial copy would show as a nonzero result.
  const Case cases[] = {
      {"u32 with 3 left", {1, 2, 3}, [](PacketCodec& c) -> uint32_t { return c.ReadU32(); }, 0},
      {"u16 with 1 left", {1}, [](PacketCodec& c) -> uint32_t { return c.ReadU16(); }, 0},
      {"u8 with none left", {}, [](PacketCodec& c) -> uint32_t { return static_cast<uint32_t>(c.ReadU8()); }, 0},
      {"id with 15 left", Bytes(15, 1), [](PacketCodec& c) -> uint32_t { return static_cast<uint32_t>(c.ReadId16().bytes[0]); }, 0},
      {"string count only", {0x00}, [](PacketCodec& c) -> uint32_t { return static_cast<uint32_t>(c.ReadString().size()); }, 0},
      {"string bytes missing", {0x00, 0x05, 'a'},
       [](PacketCodec& c) -> uint32_t { return static_cast<uint32_t>(c.ReadString().size()); }, 2},
      {"block bytes missing", {0x00, 0x05, 'a'},
       [](PacketCodec& c) -> uint32_t {
         uint8_t d[8];
         return c.ReadBlock(d, sizeof(d));
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(Concat(Header(1), c.body));
    EXPECT_EQ(c.read(r.codec), 0u);
    EXPECT_TRUE(r.codec.failed());
    EXPECT_EQ(r.codec.Position(), c.position_after);
    // Sticky: a later read that fits does not clear it.
    Reader again(Concat(Header(1), c.body));
    (void)c.read(again.codec);
    (void)again.codec.Attach(again.buffer.data(), static_cast<uint32_t>(again.buffer.size()), CodecMode::kRead);
    EXPECT_TRUE(again.codec.failed()) << "attaching again keeps the failure";
  }
  // A read without a buffer counts as a read past the end and sets the flag too.
  PacketCodec detached;
  EXPECT_EQ(detached.ReadU8(), 0);
  EXPECT_TRUE(detached.failed());
}

TEST(PacketCodecTest, CountedFieldsEdgeCases) {
  {
    Reader r(Concat(Header(1), {0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'}));
    EXPECT_EQ(r.codec.ReadString(), "");
    EXPECT_EQ(r.codec.Position(), 2u);
    EXPECT_FALSE(r.codec.failed()) << "a count of 0 is an empty text, not a failure";
    EXPECT_EQ(r.codec.ReadString(), "ab");
    EXPECT_EQ(r.buffer.back(), 'c') << "reading leaves the received bytes alone";
  }
  {
    Reader r(Concat(Header(1), {0x00, 0x04, 'a', 0x00, 'b', 0x00}));
    EXPECT_EQ(r.codec.ReadString(), "a") << "a text with an inner zero ends there";
    EXPECT_EQ(r.codec.Remaining(), 0u);
  }
  {
    Bytes body = {0x00, 200};
    // The count 200 followed by 200 bytes makes 202. The 100-byte `dest` is refused without moving
    // the cursor, so the second call reads the same block into a buffer that is large enough.
    body.resize(202, 'z');
    Reader r(Concat(Header(1), body));
    uint8_t dest[100];
    EXPECT_EQ(r.codec.ReadBlock(dest, sizeof(dest)), 0u);
    EXPECT_EQ(r.codec.Position(), 0u) << "an oversized block leaves the position on its count";
    EXPECT_FALSE(r.codec.failed());
    std::vector<uint8_t> big(200);
    EXPECT_EQ(r.codec.ReadBlock(big.data(), 200), 200u);
  }
  {
    // A null `dest` counts as room for 0 bytes. The empty block fits and its count is consumed;
    // the next block, of 1 byte, is refused with the cursor still at 2. Both calls return 0, so
    // only the position tells them apart.
    Reader r(Concat(Header(1), {0x00, 0x00, 0x00, 0x01, 'q'}));
    EXPECT_EQ(r.codec.ReadBlock(nullptr, 0), 0u) << "empty block";
    EXPECT_EQ(r.codec.Position(), 2u);
    EXPECT_EQ(r.codec.ReadBlock(nullptr, 0), 0u) << "no room for one byte";
    EXPECT_EQ(r.codec.Position(), 2u);
    EXPECT_FALSE(r.codec.failed());
  }
}

TEST(PacketCodecTest, ShortDatagramsHaveNoBody) {
  uint8_t buf[12] = {};
  PacketCodec codec;
  EXPECT_FALSE(codec.Attach(buf, 11, CodecMode::kRead));
  EXPECT_EQ(codec.Buffer(), nullptr);
  EXPECT_EQ(codec.Command(), 0);
  EXPECT_EQ(codec.ReadU8(), 0);
  EXPECT_TRUE(codec.failed());
  EXPECT_FALSE(codec.Attach(nullptr, 100, CodecMode::kRead));
  // Twelve bytes are a valid message with an empty body, while eleven are refused outright.
  PacketCodec exact;
  EXPECT_TRUE(exact.Attach(buf, 12, CodecMode::kRead));
  EXPECT_EQ(exact.Remaining(), 0u);
  EXPECT_EQ(exact.Length(), 12u);
}

// A sample message of every field kind, encoded by hand from the layout.
const Bytes& SampleMessage() {
  static const Bytes sample = [] {
    Bytes m = Header(0x0102, 3);
    Bytes body = {0x07, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF};
    for (int i = 0; i < 16; ++i) body.push_back(static_cast<uint8_t>(0x10 + i));
    // The string's count 6 covers "hello" and its zero byte; the block's count 3 covers just its
    // data. With the header the sample is 12 + 7 + 16 + 8 + 5 = 48 bytes.
    Bytes tail = {0x00, 0x06, 'h', 'e', 'l', 'l', 'o', 0x00, 0x00, 0x03, 'a', 'b', 'c'};
    return Concat(Concat(m, body), tail);
  }();
  return sample;
}

struct SampleFields {
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  Id16 id;
  std::string text;
  std::string block;
};

// Reads in wire order and carries on after a failure, so the caller checks failed() once for the
// whole message.
SampleFields ReadSample(PacketCodec& c) {
  SampleFields f;
  f.u8 = c.ReadU8();
  f.u16 = c.ReadU16();
  f.u32 = c.ReadU32();
  f.id = c.ReadId16();
  f.text = c.ReadString();
  uint8_t block[8] = {};
  // ReadBlock runs while the arguments are evaluated, so `block` is filled before assign copies
  // from it. A refused or failed block returns 0 and gives an empty string.
  f.block.assign(reinterpret_cast<char*>(block), c.ReadBlock(block, sizeof(block)));
  return f;
}

// The sample cut after every byte: reading never runs past the cut, every field that lies
// wholly before the cut reads right, and the first missing field fails.
TEST(PacketCodecTest, SampleCutAtEveryByte) {
  const Bytes& sample = SampleMessage();
  // End offsets (in the message) of the fields, in order.
  const size_t ends[] = {13, 15, 19, 35, 43, 48};
  for (size_t cut = 0; cut <= sample.size(); ++cut) {
    SCOPED_TRACE(cut);
    // Exactly `cut` bytes on the heap, so that AddressSanitizer sees any overrun.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[cut > 0 ? cut : 1]);
    std::memcpy(buf.get(), sample.data(), cut);
    PacketCodec codec;
    bool attached = codec.Attach(buf.get(), static_cast<uint32_t>(cut), CodecMode::kRead);
    EXPECT_EQ(attached, cut >= 12);
    SampleFields f = ReadSample(codec);
    EXPECT_EQ(codec.failed(), cut < sample.size());
    // Remaining() subtracts unsigned values, so a position beyond the capacity would wrap to a
    // huge number.
    EXPECT_LE(codec.Position(), codec.Capacity());
    if (cut >= ends[0]) {
      EXPECT_EQ(f.u8, 0x07);
    }
    if (cut >= ends[1]) {
      EXPECT_EQ(f.u16, 0x1234);
    }
    if (cut >= ends[2]) {
      EXPECT_EQ(f.u32, 0xDEADBEEFu);
    }
    if (cut >= ends[3]) {
      EXPECT_EQ(f.id.bytes[15], 0x1F);
    }
    if (cut >= ends[4]) {
      EXPECT_EQ(f.text, "hello");
    }
    // Later reads may start inside a broken field. Cut at 40, the string fails just after its
    // count, and ReadBlock then takes 'h' 'e' as the count 0x6865; that exceeds its 8 bytes of
    // room, so the block stays empty.
    EXPECT_EQ(f.block, cut >= ends[5] ? "abc" : "");
  }
}

// What the writer builds, the reader reads back.
TEST(PacketCodecTest, WrittenFieldsReadBack) {
  Writer w(kLargePacketSize);
  w.codec.SetCommand(0x0102);
  w.codec.SetRet(3);
  Id16 id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(0x10 + i);
  ASSERT_TRUE(w.codec.WriteU8(0x07));
  ASSERT_TRUE(w.codec.WriteU16(0x1234));
  ASSERT_TRUE(w.codec.WriteU32(0xDEADBEEF));
  ASSERT_TRUE(w.codec.WriteId16(id));
  ASSERT_TRUE(w.codec.WriteString("hello"));
  // The codec has no writer for counted blocks, so the count is placed by hand in front of the
  // data. Matching SampleMessage byte for byte ties the writer to the layout that ReadSample
  // decodes.
  const uint8_t block[] = {0x00, 0x03, 'a', 'b', 'c'};
  ASSERT_TRUE(w.codec.WriteBytes(block, sizeof(block)));
  EXPECT_EQ(w.Sent(), SampleMessage());
}

TEST(PacketCodecTest, SwapU32ReversesBytes) {
  EXPECT_EQ(SwapU32(0x01020304u), 0x04030201u);
  // Swapping twice restores the value, so one function converts in both directions.
  EXPECT_EQ(SwapU32(SwapU32(0xA1B2C3D4u)), 0xA1B2C3D4u);
}

}  // namespace
}  // namespace miravo
