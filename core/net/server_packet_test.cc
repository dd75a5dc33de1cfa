/*
 * Checks the message view from both sides: bytes written through it are compared with hand-laid
 * byte tables, and hand-laid bytes are read back through it. One fixture owns a zeroed buffer for
 * writing, the other a header plus a given body for reading; each keeps its buffer alive beside
 * the view, which only points into it. Table-driven tests give every case a fresh fixture, so
 * position and error flag start clean. The last two tests combine both directions: a full round
 * trip, and a sample cut short at every possible length.
 */
#include "core/net/server_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace miravo {
namespace {

using Bytes = std::vector<uint8_t>;

// A writable view over a zeroed buffer with room for `body` bytes.
struct WriteFixture {
  // The buffer gets its full size before the view is attached, and must not be resized afterwards:
  // the view keeps a raw pointer into it.
  explicit WriteFixture(int32_t body) : buffer(static_cast<size_t>(kServerHeaderSize + body), 0) {
    view.Attach(buffer.data(), body, false);
  }
  // Copies only the header and the body bytes put so far, because a writable view's total length
  // follows its position; unused capacity stays out of the comparison.
  Bytes Written() const { return Bytes(buffer.begin(), buffer.begin() + view.TotalLength()); }
  Bytes buffer;
  ServerPacket view;
};

// Header bytes with every field distinct, laid out by hand from the header table.
const uint8_t kHeader[20] = {
    0x00, 0x00,              // reserved
    0x12, 0x34,              // command 0x1234
    0xDE, 0xAD, 0xBE, 0xEF,  // user id
    0x01, 0x02, 0x03, 0x04,  // session id
    0xA1, 0xB2,              // request seq
    0xC3, 0xD4,              // seq
    0x07,                    // fragment index
    0x09,                    // fragment count
    0x00, 0x00,              // reserved
};

// A body capacity of 0 shows that header setters need no body room. Comparing the whole buffer
// also proves that the reserved bytes at offsets 2-byte pairs 0 and 18 stay zero.
TEST(ServerPacketTest, HeaderSettersWriteTheGoldenBytes) {
  WriteFixture f(0);
  f.view.SetCommand(0x1234);
  f.view.SetIds(0xDEADBEEF, 0x01020304);
  f.view.SetRequestSeq(0xA1B2);
  f.view.SetSeq(0xC3D4);
  f.view.SetFragment(7, 9);
  EXPECT_EQ(f.buffer, Bytes(std::begin(kHeader), std::end(kHeader)));
  EXPECT_EQ(f.view.TotalLength(), 20);
}

TEST(ServerPacketTest, HeaderGettersReadTheGoldenBytes) {
  ServerPacket view;
  view.AttachReadOnly(kHeader, 0);
  EXPECT_EQ(view.Command(), 0x1234);
  EXPECT_EQ(view.UserId(), 0xDEADBEEFu);
  EXPECT_EQ(view.SessionId(), 0x01020304u);
  EXPECT_EQ(view.RequestSeq(), 0xA1B2);
  EXPECT_EQ(view.Seq(), 0xC3D4);
  EXPECT_EQ(view.FragmentIndex(), 7);
  EXPECT_EQ(view.FragmentCount(), 9);
  EXPECT_EQ(view.TotalLength(), 20);  // a read-only view over a bare header
}

// A view without a buffer must tolerate setters, getters, writers and readers alike. The failed
// read raises the error flag, and Clear is what lowers it again.
TEST(ServerPacketTest, ClearedViewReadsZeroAndIgnoresSetters) {
  ServerPacket view;
  view.SetCommand(5);
  view.SetIds(1, 2);
  view.SetFragment(1, 2);
  EXPECT_EQ(view.Command(), 0);
  EXPECT_EQ(view.UserId(), 0u);
  EXPECT_EQ(view.SessionId(), 0u);
  EXPECT_EQ(view.RequestSeq(), 0);
  EXPECT_EQ(view.Seq(), 0);
  EXPECT_EQ(view.FragmentIndex(), 0);
  EXPECT_EQ(view.FragmentCount(), 0);
  EXPECT_FALSE(view.PutU16(1));
  EXPECT_EQ(view.GetU32(), 0u);
  EXPECT_TRUE(view.Failed());
  view.Clear();
  EXPECT_FALSE(view.Failed());
}

struct PutCase {
  const char* name;
  // A plain function pointer, so the table's lambdas cannot capture. An ASSERT that fails inside
  // one leaves only that lambda; the byte comparison in the test still runs.
  void (*put)(ServerPacket*);
  Bytes body;
};

// Expected bodies are written by hand rather than computed. The str16 length includes the
// terminating zero, so "abc" travels with length 4 and takes 6 bytes in all.
const PutCase kPutCases[] = {
    {"u16", [](ServerPacket* p) { ASSERT_TRUE(p->PutU16(0xBEEF)); }, {0xBE, 0xEF}},
    {"u32", [](ServerPacket* p) { ASSERT_TRUE(p->PutU32(0x89ABCDEF)); }, {0x89, 0xAB, 0xCD, 0xEF}},
    {"empty str16", [](ServerPacket* p) { ASSERT_TRUE(p->PutString16("")); }, {0x00, 0x01, 0x00}},
    {"str16", [](ServerPacket* p) { ASSERT_TRUE(p->PutString16("abc")); }, {0x00, 0x04, 'a', 'b', 'c', 0x00}},
    {"str16 raw bytes pass unchanged",
     [](ServerPacket* p) { ASSERT_TRUE(p->PutString16("\xd6\xd0")); },
     {0x00, 0x03, 0xD6, 0xD0, 0x00}},
    {"fields follow each other",
     [](ServerPacket* p) {
       ASSERT_TRUE(p->PutU16(1));
       ASSERT_TRUE(p->PutString16("x"));
       ASSERT_TRUE(p->PutU32(2));
     },
     {0x00, 0x01, 0x00, 0x02, 'x', 0x00, 0x00, 0x00, 0x00, 0x02}},
};

TEST(ServerPacketTest, PutsWriteTheGoldenBodyBytes) {
  for (const auto& c : kPutCases) {
    SCOPED_TRACE(c.name);
    WriteFixture f(64);
    c.put(&f.view);
    // The expected header is all zero because no case calls a header setter, so a put that strayed
    // into the header would show up here.
    Bytes expected(20, 0);
    expected.insert(expected.end(), c.body.begin(), c.body.end());
    EXPECT_EQ(f.Written(), expected);
    EXPECT_EQ(f.view.TotalLength(), static_cast<int32_t>(20 + c.body.size()));
  }
}

TEST(ServerPacketTest, PutThatDoesNotFitChangesNothing) {
  WriteFixture f(1440);
  // 1438 text bytes need 2 for the length and 1 for the zero, 1441 in all, one more than the body
  // holds.
  EXPECT_FALSE(f.view.PutString16(std::string(1438, 'x')));
  EXPECT_EQ(f.view.TotalLength(), 20);
  EXPECT_TRUE(f.view.PutString16(std::string(1437, 'x')));  // 1437 + 3 == 1440
  EXPECT_EQ(f.view.TotalLength(), 1460);
  EXPECT_FALSE(f.view.PutU16(1));
  // Even an empty text needs 3 bytes, so it is refused once the body is full.
  EXPECT_FALSE(f.view.PutString16(""));
  EXPECT_EQ(f.view.TotalLength(), 1460);
  EXPECT_FALSE(f.view.Failed());  // writers never touch the error flag

  WriteFixture g(5);
  ASSERT_TRUE(g.view.PutU16(7));
  EXPECT_FALSE(g.view.PutU32(1));  // needs 4, 3 left
  // The refused u32 must not have used up any room: this u16 goes to body offset 2 and ends at 4,
  // which gives the total of 24.
  EXPECT_TRUE(g.view.PutU16(8));
  EXPECT_EQ(g.view.TotalLength(), 24);
}

TEST(ServerPacketTest, PutString16RefusesTextLongerThanItsLengthField) {
  // The body is larger than any str16 can be (65534 + 3 = 65537 bytes), so only the 16-bit length
  // limit can cause the refusal.
  WriteFixture f(70000);
  EXPECT_FALSE(f.view.PutString16(std::string(0xFFFF, 'x')));  // length field would be 0x10000
  EXPECT_EQ(f.view.TotalLength(), 20);
  EXPECT_TRUE(f.view.PutString16(std::string(0xFFFE, 'x')));
  EXPECT_EQ(f.buffer[20], 0xFF);
  EXPECT_EQ(f.buffer[21], 0xFF);
}

TEST(ServerPacketTest, PutsOnReadOnlyViewAnswerFalse) {
  Bytes buffer(40, 0);
  ServerPacket view;
  view.Attach(buffer.data(), 20, true);
  EXPECT_FALSE(view.PutU16(1));
  EXPECT_FALSE(view.PutU32(1));
  EXPECT_FALSE(view.PutString16("a"));
  view.SetCommand(9);
  EXPECT_EQ(view.Command(), 0);
  // The length counts the whole capacity, 20 + 20, although nothing was written: a read-only view
  // does not measure by position.
  EXPECT_EQ(view.TotalLength(), 40);
  EXPECT_EQ(buffer, Bytes(40, 0));
}

// A read-only view over a header followed by `body`, copied so that ASan sees its end.
struct ReadFixture {
  // The body is appended before attaching, since the insert may move the buffer's storage.
  explicit ReadFixture(const Bytes& body) : buffer(20, 0) {
    buffer.insert(buffer.end(), body.begin(), body.end());
    view.AttachReadOnly(buffer.data(), static_cast<int32_t>(body.size()));
  }
  Bytes buffer;
  ServerPacket view;
};

struct StringReadCase {
  const char* name;
  bool str32;
  Bytes body;
  std::string text;
  // Counted from the start of the body. It tells a read that consumed only the length field from
  // one that consumed the text as well.
  int32_t position_after;
  bool failed;
};

// A zero or negative length consumes the length field and gives "" without error. A length beyond
// the remaining bytes also leaves the position after the length field but sets the error flag; a
// length field that is itself cut off moves nothing.
const StringReadCase kStringReads[] = {
    {"empty str16", false, {0x00, 0x01, 0x00}, "", 3, false},
    {"last byte never belongs to the text", false, {0x00, 0x05, 'a', 'b', 'c', 'd', 'e'}, "abcd", 7, false},
    {"text stops at the first zero", false, {0x00, 0x05, 'a', 0, 'c', 'd', 0}, "a", 7, false},
    {"length 0 is empty without error", false, {0x00, 0x00, 'z'}, "", 2, false},
    {"length 0x8000 counts as negative", false, {0x80, 0x00, 'z'}, "", 2, false},
    {"length 0xFFFF counts as negative", false, {0xFF, 0xFF}, "", 2, false},
    {"length past the end fails", false, {0x00, 0x04, 'a', 'b', 0}, "", 2, true},
    {"no room for the length", false, {0x00}, "", 0, true},
    {"str32", true, {0x00, 0x00, 0x00, 0x03, 'h', 'i', 0}, "hi", 7, false},
    {"str32 negative length", true, {0x80, 0x00, 0x00, 0x00, 'x'}, "", 4, false},
    {"str32 huge length fails", true, {0x7F, 0xFF, 0xFF, 0xFF, 'x'}, "", 4, true},
    {"str32 no room for the length", true, {0x00, 0x00, 0x01}, "", 0, true},
};

TEST(ServerPacketTest, StringReadsFollowTheFieldRules) {
  for (const auto& c : kStringReads) {
    SCOPED_TRACE(c.name);
    ReadFixture f(c.body);
    // An empty text is both a valid value and the failure answer, so the position and the flag are
    // checked too.
    EXPECT_EQ(c.str32 ? f.view.GetString32() : f.view.GetString16(), c.text);
    EXPECT_EQ(f.view.Position(), c.position_after);
    EXPECT_EQ(f.view.Failed(), c.failed);
  }
}

TEST(ServerPacketTest, NumberReadsAreBigEndianAndFailWithoutMoving) {
  ReadFixture f({0x12, 0x34, 0x56});
  EXPECT_EQ(f.view.GetU32(), 0u);  // 3 bytes left
  EXPECT_TRUE(f.view.Failed());
  EXPECT_EQ(f.view.Position(), 0);
  EXPECT_EQ(f.view.GetU16(), 0x1234);  // still reads from the same place
  EXPECT_EQ(f.view.Position(), 2);
  // One byte is left, too few for a u16, so the read gives 0.
  EXPECT_EQ(f.view.GetU16(), 0);
  EXPECT_TRUE(f.view.Failed());  // sticky

  ReadFixture g({0xFE, 0xDC, 0xBA, 0x98});
  EXPECT_EQ(g.view.GetU32(), 0xFEDCBA98u);
  EXPECT_FALSE(g.view.Failed());
}

TEST(ServerPacketTest, WrittenMessageReadsBack) {
  WriteFixture f(200);
  f.view.SetCommand(53);
  ASSERT_TRUE(f.view.PutU16(0xFFFE));
  ASSERT_TRUE(f.view.PutString16("user"));
  ASSERT_TRUE(f.view.PutU32(4000000000u));
  ASSERT_TRUE(f.view.PutString16(""));
  const Bytes wire = f.Written();

  ServerPacket r;
  // The capacity is exactly the written body: 2 + 7 + 4 + 3 = 16 bytes. That makes the final check
  // meaningful, as the reads must end at 16.
  r.AttachReadOnly(wire.data(), static_cast<int32_t>(wire.size()) - 20);
  EXPECT_EQ(r.Command(), 53);
  EXPECT_EQ(r.GetU16(), 0xFFFE);
  EXPECT_EQ(r.GetString16(), "user");
  EXPECT_EQ(r.GetU32(), 4000000000u);
  EXPECT_EQ(r.GetString16(), "");
  EXPECT_FALSE(r.Failed());
  EXPECT_EQ(r.Position(), r.Capacity());
}

// A valid sample cut after every byte: every field wholly inside the cut reads as written,
// the first one that is not fails, and nothing reads beyond the cut (ASan checks the copy).
TEST(ServerPacketTest, SampleCutAtEveryByteReadsWhatIsThere) {
  Bytes body = {0x00, 0x07,                                  // u16 7
                0x00, 0x00, 0x01, 0x00,                      // u32 256
                0x00, 0x06, 'h', 'e', 'l', 'l', 'o', 0x00,   // str16 "hello"
                0x00, 0x00, 0x00, 0x04, '<', 'a', '>', 0x00}; // str32 "<a>"
  // The fields take 2, 4, 8 and 8 bytes, hence the running ends 2, 6, 14 and 22.
  const int32_t ends[] = {2, 6, 14, 22};  // body offset after each field
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    SCOPED_TRACE(cut);
    ReadFixture f(Bytes(body.begin(), body.begin() + cut));
    // All four reads run even after one fails, so later ones start at the place where the failed
    // one stopped. With a cut at 4, the u32 fails at offset 2 and the str16 then reads the two
    // zero bytes there as length 0: "" without a new error, while the flag stays set.
    const uint16_t a = f.view.GetU16();
    const uint32_t b = f.view.GetU32();
    const std::string c = f.view.GetString16();
    const std::string d = f.view.GetString32();
    const int32_t n = static_cast<int32_t>(cut);
    EXPECT_EQ(a, n >= ends[0] ? 7 : 0);
    EXPECT_EQ(b, n >= ends[1] ? 256u : 0u);
    EXPECT_EQ(c, n >= ends[2] ? "hello" : "");
    EXPECT_EQ(d, n >= ends[3] ? "<a>" : "");
    // Only the uncut sample, 22 bytes, may finish without an error.
    EXPECT_EQ(f.view.Failed(), n < ends[3]);
    EXPECT_LE(f.view.Position(), n);
  }
}

}  // namespace
}  // namespace miravo
