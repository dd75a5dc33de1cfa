/*
 * Runs short scripts of puts, gets, raw writes and rewinds against the cursor and compares the
 * answers, the final position, the error flag and the leading bytes of the block with a table. In
 * each script two cursors share one block: one allocates and frees it, the other attaches to it
 * and carries out the steps. Separate tests cover a string without a zero byte at its counted end,
 * a cursor without a block, and the hand-over from sender to receiver.
 */
#include "core/buffer/arg_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace miravo {
namespace {

// One step of a script run against a cursor over a fresh zero-filled block.
struct Step {
  // The order matters: the three puts come first, because the script runner tells puts from the
  // other kinds with `kind <= kPutString`. A new put kind must stand before kPutString.
  enum Kind { kPutU16, kPutU32, kPutString, kGetU16, kGetU32, kGetString, kRawU32, kRewind } kind;
  uint32_t number = 0;    // value to put, or value a get must answer
  std::string text = "";  // text to put, or text a get must answer
  bool ok = true;         // what a put must answer (gets: whether the error stays clear)
};

struct ScriptCase {
  const char* name;
  uint32_t capacity;
  std::vector<Step> steps;
  // Counted from the last rewind: 7 as a u16, "hello" and 0xFFFFFFFF take 2 + 10 + 4 = 16 bytes
  // when written, and reading them back ends at 16 again.
  uint32_t final_position;
  bool final_failed;
  std::vector<uint8_t> golden;  // leading bytes of the block after the script (may be empty)
};

Step PutU16(uint32_t v, bool ok = true) { return {Step::kPutU16, v, "", ok}; }
Step PutU32(uint32_t v, bool ok = true) { return {Step::kPutU32, v, "", ok}; }
Step PutStr(std::string t, bool ok = true) { return {Step::kPutString, 0, std::move(t), ok}; }
Step GetU16(uint32_t v, bool ok = true) { return {Step::kGetU16, v, "", ok}; }
Step GetU32(uint32_t v, bool ok = true) { return {Step::kGetU32, v, "", ok}; }
Step GetStr(std::string t, bool ok = true) { return {Step::kGetString, 0, std::move(t), ok}; }
// Writes raw little-endian bytes at the cursor's position without moving it (a crafted
// count, as a faulty or hostile sender might leave it).
Step Raw(uint32_t v) { return {Step::kRawU32, v, "", true}; }
// Attaches the cursor to the block again: position 0, error cleared (the receiving side).
Step Rewind() { return {Step::kRewind, 0, "", true}; }

class ArgBufferScriptTest : public testing::TestWithParam<ScriptCase> {};

TEST_P(ArgBufferScriptTest, RunsScript) {
  const ScriptCase& c = GetParam();
  ArgBuffer writer;
  ASSERT_TRUE(writer.Alloc(c.capacity));
  ArgBuffer cursor;
  // The steps run on a second cursor, so a rewind can attach it afresh while the writer keeps the
  // block pointer for raw writes and for the final free.
  cursor.Attach(writer.Data(), c.capacity);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    const uint32_t before = cursor.Position();
    switch (s.kind) {
      case Step::kPutU16:
        EXPECT_EQ(cursor.PutU16(static_cast<uint16_t>(s.number)), s.ok);
        break;
      case Step::kPutU32:
        EXPECT_EQ(cursor.PutU32(s.number), s.ok);
        break;
      case Step::kPutString:
        EXPECT_EQ(cursor.PutString(s.text), s.ok);
        break;
      // A get answers 0 both for a stored zero and after a failure, so the value alone proves
      // little; the flag is checked as well.
      case Step::kGetU16:
        EXPECT_EQ(cursor.GetU16(), s.number);
        EXPECT_EQ(!cursor.Failed(), s.ok);
        break;
      case Step::kGetU32:
        EXPECT_EQ(cursor.GetU32(), s.number);
        EXPECT_EQ(!cursor.Failed(), s.ok);
        break;
      case Step::kGetString:
        EXPECT_EQ(cursor.GetString(), s.text);
        EXPECT_EQ(!cursor.Failed(), s.ok);
        break;
      case Step::kRawU32:
        // Bypasses the cursor, so no bounds check applies: four bytes must fit at the position.
        // The lowest byte goes first, so 0x00050004 becomes 04 00 05 00, and the next get reads
        // it.
        for (int b = 0; b < 4; ++b) writer.Data()[before + b] = static_cast<uint8_t>(s.number >> (8 * b));
        break;
      case Step::kRewind:
        cursor.Attach(writer.Data(), c.capacity);
        break;
    }
    // A refused put must leave the position alone; for example "toolong" needs 12 bytes where 4
    // are left, so the position stays at 4.
    if (s.kind <= Step::kPutString && !s.ok) {
      EXPECT_EQ(cursor.Position(), before);
    }
  }
  EXPECT_EQ(cursor.Position(), c.final_position);
  EXPECT_EQ(cursor.Failed(), c.final_failed);
  ASSERT_LE(c.golden.size(), c.capacity);
  std::vector<uint8_t> head(writer.Data(), writer.Data() + c.golden.size());
  EXPECT_EQ(head, c.golden);
  writer.Free();
}

// After a u16 in a 256-byte block 254 bytes are left. 249 characters take 4 + 249 + 1 = 254 and
// fit exactly; 250 take 255 and must be refused.
const std::string k249(249, 'x');
const std::string k250(250, 'y');

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgBufferScriptTest,
    testing::Values(
        ScriptCase{"LittleEndianGolden", 32,
                   {PutU16(0x1234), PutU32(0xA1B2C3D4), PutStr("abc"), PutStr("")},
                   19, false,
                   {0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1, 0x04, 0, 0, 0, 'a', 'b', 'c', 0,
                    0x01, 0, 0, 0, 0}},
        ScriptCase{"ReadsBackWhatWasWritten", 32,
                   {PutU16(7), PutStr("hello"), PutU32(0xFFFFFFFF), Rewind(), GetU16(7),
                    GetStr("hello"), GetU32(0xFFFFFFFF)},
                   16, false, {7, 0, 6, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 0}},
        ScriptCase{"StringFillsBlockExactly", 256, {PutU16(1), PutStr(k249)}, 256, false, {1, 0, 250, 0, 0, 0}},
        ScriptCase{"StringOneByteTooLongWritesNothing", 256,
                   {PutU16(1), PutStr(k250, false)}, 2, true, {1, 0, 0, 0, 0, 0}},
        ScriptCase{"FailedPutMakesEveryLaterPutFail", 8,
                   {PutU32(1), PutStr("toolong", false), PutU16(2, false), PutU32(3, false)},
                   4, true, {1, 0, 0, 0, 0, 0, 0, 0}},
        ScriptCase{"U32AtExactEnd", 6, {PutU16(1), PutU32(2), PutU16(3, false)}, 6, true, {1, 0, 2, 0, 0, 0}},
        ScriptCase{"ReadPastWrittenValuesAnswersZeroAndEmpty", 16,
                   {Raw(0x00050004), GetU32(0x00050004), GetU32(0), GetStr(""), GetU32(0),
                    GetU16(0, false), GetU32(0, false)},
                   16, true, {}},
        ScriptCase{"ZeroCountIsEmptyAndSkipsTheCount", 16,
                   {Raw(0), GetStr(""), GetU32(0)}, 8, false, {}},
        ScriptCase{"NegativeCountIsEmptyAndSkipsTheCount", 16,
                   {Raw(0xFFFFFFF0u), GetStr(""), GetU16(0)}, 6, false, {}},
        ScriptCase{"CountPastCapacityFailsAndStays", 16,
                   {Raw(13), GetStr("", false), GetU32(0, false)}, 0, true, {}},
        ScriptCase{"HugeCountDoesNotWrapAround", 16,
                   {GetU32(0), Raw(0x7FFFFFFFu), GetStr("", false)}, 4, true, {}},
        ScriptCase{"HugeCountNearUint32DoesNotWrap", 16,
                   {GetU32(0), Raw(0x7FFFFFF8u), GetStr("", false)}, 4, true, {}},
        ScriptCase{"EmbeddedZeroEndsTheText", 16, {PutStr(std::string("ab\0cd", 5))}, 7, false,
                   {3, 0, 0, 0, 'a', 'b', 0}}),
    [](const testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

TEST(ArgBufferTest, ReaderOfAForcedTerminatorGetsTextBeforeIt) {
  ArgBuffer b;
  ASSERT_TRUE(b.Alloc(16));
  const uint8_t bytes[] = {4, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'};
  // The count of 4 covers 'a' to 'd', so 'd' stands where the closing zero belongs. The reader
  // drops it, answers "abc" and moves on by 4 + 4 = 8, leaving 'e' unread.
  std::copy(std::begin(bytes), std::end(bytes), b.Data());
  ArgBuffer r;
  r.Attach(b.Data(), 16);
  EXPECT_EQ(r.GetString(), "abc");
  EXPECT_EQ(r.Position(), 8u);
  EXPECT_EQ(b.Data()[7], 'd');  // reading never writes into the block
  b.Free();
}

TEST(ArgBufferTest, NoBlockFailsEverything) {
  ArgBuffer b;
  EXPECT_FALSE(b.PutU16(1));
  EXPECT_EQ(b.GetU32(), 0u);
  EXPECT_EQ(b.GetString(), "");
  EXPECT_TRUE(b.Failed());
  b.Free();  // harmless without a block
  EXPECT_EQ(b.Data(), nullptr);
}

TEST(ArgBufferTest, AttachStartsAfreshAndReleaseHandsTheBlockOn) {
  ArgBuffer w;
  ASSERT_TRUE(w.Alloc(4));
  EXPECT_FALSE(w.PutString("x"));  // needs 6 bytes
  EXPECT_TRUE(w.Failed());
  uint8_t* block = w.Data();
  // Attaching the same block again clears the flag; without this the next put would fail even
  // though the 4 bytes of a u32 fit.
  w.Attach(block, 4);
  EXPECT_FALSE(w.Failed());
  EXPECT_TRUE(w.PutU32(9));
  EXPECT_EQ(w.Release(), block);
  EXPECT_EQ(w.Data(), nullptr);
  EXPECT_EQ(w.Capacity(), 0u);

  ArgBuffer r;  // the receiving side frees it
  r.Attach(block, 4);
  EXPECT_EQ(r.GetU32(), 9u);
  r.Free();
  EXPECT_EQ(r.Data(), nullptr);
}

}  // namespace
}  // namespace miravo
