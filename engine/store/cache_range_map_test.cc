/*
 * Checks CacheRangeMap in three ways. A table of short scenarios replays marks, state changes and
 * drops on a fresh map and compares the complete range list. Separate tests cover the queries
 * (Find, LongestRange, Collect) and the text Dump sends to stderr and to the log file. Last,
 * random marks and drops run side by side with a plain vector of bits, and after each step the map
 * must describe the same held ids as that model.
 */
#include "engine/store/cache_range_map.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/log/engine_log.h"
#include "logging/debug/debug_channel.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {

constexpr RangeState kOk = RangeState::kInOk;
constexpr RangeState kGap = RangeState::kGap;
constexpr RangeState kDirty = RangeState::kDirty;

// One step of a scenario: give `id` a state, or drop every id up to `id`.
struct Op {
  enum Kind { kMark, kSet, kDrop } kind;
  uint32_t id;
  // Read only for kSet; marks and drops leave it at the default.
  RangeState state = kOk;
};
Op Mark(uint32_t id) { return {Op::kMark, id}; }
Op Set(uint32_t id, RangeState s) { return {Op::kSet, id, s}; }
Op Drop(uint32_t id) { return {Op::kDrop, id}; }

void Apply(CacheRangeMap* map, const std::vector<Op>& ops) {
  for (const Op& op : ops) {
    if (op.kind == Op::kMark) map->MarkOk(op.id);
    if (op.kind == Op::kSet) map->SetState(op.id, op.state);
    if (op.kind == Op::kDrop) map->DropBelow(op.id);
  }
}

// `name` becomes part of the test name, so it must be unique in the table and hold only characters
// gtest accepts there. `expected` is the whole list in order, gaps included.
struct ScenarioCase {
  const char* name;
  std::vector<Op> ops;
  std::vector<PacketRange> expected;
};
// gtest finds this by argument-dependent lookup and prints the name on a failure; without it the
// struct would be shown as raw bytes.
void PrintTo(const ScenarioCase& c, std::ostream* os) { *os << c.name; }


// Marks 10 to 12 give one range, 15 adds the gap 13-14, 13 shrinks that gap to 14, and 14 merges
// everything into 10-15. Mark 5 then adds the gap 6-9 below. The result is 5 ok, 6-9 gap, 10-15
// ok. Must stay above kScenarios, whose initialisers copy it.
const std::vector<Op> kTenToFifteenWithFive = {Mark(10), Mark(11), Mark(12), Mark(15), Mark(13), Mark(14), Mark(5)};

// The rows aim at the separate branches of SetState and DropBelow. For example, dropping up to 7
// from 5 ok, 6-9 gap, 10-15 ok erases the first range and cuts the gap to 8-9, so a list may begin
// with a gap. The rows at 0 and 0xFFFFFFFF check that stepping to a neighbouring id does not wrap
// around.
const ScenarioCase kScenarios[] = {
    {"ConsecutiveMarksMakeOneRange", {Mark(10), Mark(11), Mark(12)}, {{10, 12, kOk}}},
    {"MarkBeyondTheEndAddsAGap", {Mark(10), Mark(11), Mark(12), Mark(15)}, {{10, 12, kOk}, {13, 14, kGap}, {15, 15, kOk}}},
    {"MarkAtTheStartOfAGapExtendsTheRangeBefore",
     {Mark(10), Mark(11), Mark(12), Mark(15), Mark(13)},
     {{10, 13, kOk}, {14, 14, kGap}, {15, 15, kOk}}},
    {"FillingTheLastHoleMergesAll", {Mark(10), Mark(11), Mark(12), Mark(15), Mark(13), Mark(14)}, {{10, 15, kOk}}},
    {"MarkBeforeTheStartAddsAGap", kTenToFifteenWithFive, {{5, 5, kOk}, {6, 9, kGap}, {10, 15, kOk}}},
    {"DropBelowCutsIntoAGap",
     [] { auto v = kTenToFifteenWithFive; v.push_back(Drop(7)); return v; }(),
     {{8, 9, kGap}, {10, 15, kOk}}},
    {"MarkBelowALeadingGapAddsASingleId",
     [] { auto v = kTenToFifteenWithFive; v.insert(v.end(), {Drop(7), Mark(7)}); return v; }(),
     {{7, 7, kOk}, {8, 9, kGap}, {10, 15, kOk}}},
    {"MarkAtTheStartOfALeadingGapExtendsTheRangeBefore",
     [] { auto v = kTenToFifteenWithFive; v.insert(v.end(), {Drop(7), Mark(7), Mark(8)}); return v; }(),
     {{7, 8, kOk}, {9, 9, kGap}, {10, 15, kOk}}},
    {"MarkingAHeldIdChangesNothing", {Mark(10), Mark(11), Mark(12), Mark(11), Mark(12)}, {{10, 12, kOk}}},
    {"MarkJustBelowTheStartExtendsDownwards", {Mark(10), Mark(9)}, {{9, 10, kOk}}},
    {"MarkAtTheEndOfAGapJoinsTheRangeAfter",
     {Mark(10), Mark(14), Mark(13)},
     {{10, 10, kOk}, {11, 12, kGap}, {13, 14, kOk}}},
    {"MarkInsideAGapSplitsIt", {Mark(10), Mark(20), Mark(15)},
     {{10, 10, kOk}, {11, 14, kGap}, {15, 15, kOk}, {16, 19, kGap}, {20, 20, kOk}}},
    {"OtherStateOnTheLastIdAddsASingleIdRange", {Mark(10), Mark(11), Mark(12), Set(12, kGap)},
     {{10, 11, kOk}, {12, 12, kGap}}},
    {"OtherStateInsideARangeSplitsIt", {Mark(10), Mark(11), Mark(12), Mark(13), Set(12, kDirty)},
     {{10, 11, kOk}, {12, 12, kDirty}, {13, 13, kOk}}},
    {"OtherStateOnTheFirstIdOfTheFirstRange", {Mark(10), Mark(11), Mark(12), Set(10, kDirty)},
     {{10, 10, kDirty}, {11, 12, kOk}}},
    {"OtherStateNextToTheSameStateMergesIntoIt",
     {Mark(10), Mark(11), Mark(12), Set(10, kDirty), Set(11, kDirty)},
     {{10, 11, kDirty}, {12, 12, kOk}}},
    {"OtherStateJustAfterTheEndStaysApart", {Mark(10), Set(11, kDirty)}, {{10, 10, kOk}, {11, 11, kDirty}}},
    {"TopOfTheIdSpace", {Mark(0xFFFFFFFFu), Mark(0xFFFFFFFEu)}, {{0xFFFFFFFEu, 0xFFFFFFFFu, kOk}}},
    {"BothEndsOfTheIdSpace", {Mark(0xFFFFFFFFu), Mark(0)},
     {{0, 0, kOk}, {1, 0xFFFFFFFEu, kGap}, {0xFFFFFFFFu, 0xFFFFFFFFu, kOk}}},
    {"DropInsideARangeKeepsThePartAbove", {Mark(10), Mark(11), Mark(12), Drop(11)}, {{12, 12, kOk}}},
    {"DropOfEverything", {Mark(10), Mark(11), Drop(0xFFFFFFFFu)}, {}},
    {"DropBelowEverythingKeepsAll", {Mark(10), Mark(11), Drop(9)}, {{10, 11, kOk}}},
};

class CacheRangeMapScenarioTest : public ::testing::TestWithParam<ScenarioCase> {};

TEST_P(CacheRangeMapScenarioTest, GivesTheExpectedRanges) {
  CacheRangeMap map;
  Apply(&map, GetParam().ops);
  EXPECT_EQ(map.Ranges(), GetParam().expected);
  // Adds what the comparison can't see: Ranges() copies the values only, while this also checks
  // that each map key equals its range's first id.
  EXPECT_TRUE(map.CheckInvariant());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CacheRangeMapScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CacheRangeMapTest, FindNamesTheRangeOrTheSideOfAnIdOutside) {
  CacheRangeMap map;
  // An empty map has no sides, so Find reports kBelowFirst for any id.
  EXPECT_EQ(map.Find(4), (PacketRange{4, 4, RangeState::kBelowFirst}));
  Apply(&map, kTenToFifteenWithFive);  // 5 ok, 6-9 gap, 10-15 ok
  // Both ends of the gap, 6 and 9, must return the whole gap, while ids outside the map come back
  // as a one-id range.
  const struct {
    uint32_t id;
    PacketRange expected;
  } cases[] = {
      {3, {3, 3, RangeState::kBelowFirst}}, {5, {5, 5, kOk}},   {6, {6, 9, kGap}},
      {9, {6, 9, kGap}},                    {12, {10, 15, kOk}}, {16, {16, 16, RangeState::kAboveLast}},
  };
  for (const auto& c : cases) EXPECT_EQ(map.Find(c.id), c.expected) << c.id;
}

TEST(CacheRangeMapTest, LongestRangePrefersTheLaterOnTiesAndZeroesWhenAbsent) {
  CacheRangeMap map;
  // 1-3 ok, 4 gap, 5-7 ok, 8 gap, 9 ok
  Apply(&map, {Mark(1), Mark(2), Mark(3), Mark(5), Mark(6), Mark(7), Mark(9)});
  // Starts at neither a valid answer nor 0, so the results must have been written by the call.
  uint32_t first = 99;
  uint32_t last = 99;
  EXPECT_TRUE(map.LongestRange(&first, &last, kOk));
  // 1-3 and 5-7 are equally long, and the comparison accepts an equal length, so the later one
  // replaces the earlier. The gaps at 4 and 8 tie in the same way.
  EXPECT_EQ(first, 5u);
  EXPECT_EQ(last, 7u);
  EXPECT_TRUE(map.LongestRange(&first, &last, kGap));
  EXPECT_EQ(first, 8u);
  EXPECT_EQ(last, 8u);
  EXPECT_FALSE(map.LongestRange(&first, &last, kDirty));
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(last, 0u);
}

TEST(CacheRangeMapTest, CollectAddsRangesOfOneStateToTheOutMap) {
  CacheRangeMap map;
  std::map<uint32_t, uint32_t> out;
  EXPECT_FALSE(map.Collect(kOk, &out));
  Apply(&map, kTenToFifteenWithFive);
  map.DropBelow(7);  // 8-9 gap, 10-15 ok
  EXPECT_TRUE(map.Collect(kOk, &out));
  EXPECT_EQ(out, (std::map<uint32_t, uint32_t>{{10, 15}}));
  // An out map that already holds entries counts as not empty.
  EXPECT_TRUE(map.Collect(kDirty, &out));
  // There is no dirty range, so the call above added nothing; it returned true only because of the
  // entry from before.
  EXPECT_EQ(out.size(), 1u);
  map.Clear();
  EXPECT_EQ(map.RangeCount(), 0u);
}

TEST(CacheRangeMapTest, DumpWritesHeldRangesButNoGapsToBothOutputs) {
  TempDir folder("range_map_log");
  EngineLog::SetFolder(folder.path());
  EngineLog::Init(folder.path());
  SetDebugChannelEnabled(true);

  CacheRangeMap map;
  Apply(&map, kTenToFifteenWithFive);
  map.DropBelow(7);  // 8-9 gap, 10-15 ok
  // Capturing starts just before Dump, so setting up the map can't add to the text compared below.
  testing::internal::CaptureStderr();
  map.Dump();
  const std::string debug = testing::internal::GetCapturedStderr();
  SetDebugChannelEnabled(false);
  const std::string path = EngineLog::FileName();
  EngineLog::Close();
  EngineLog::SetFolder("");

  // Binary mode keeps each "\r\n" as written on every platform, which the check for "\r" below
  // relies on.
  std::ifstream in(path, std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  EXPECT_EQ(debug, "Cache Range,RangeInOk, 10-15\n");
  // The file's range lines, each a record "Time:hh-mm-ss-mmm <text>\r\n": the gap has no
  // line of its own. The records are compared whole, never searched for digits, which the
  // time stamps carry too ("...38-961 ...").
  std::vector<std::string> range_lines;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const bool crlf = line.ends_with("\r");
    if (crlf) line.pop_back();
    // The time stamp holds no space, so the first space separates it from the text.
    const size_t text = line.find(' ');
    if (!line.starts_with("Time:") || text == std::string::npos) continue;
    // 12 is the length of "Cache Range,". Records with other text are skipped, so unrelated log
    // lines can't fail the test.
    if (line.compare(text + 1, 12, "Cache Range,") != 0) continue;
    EXPECT_TRUE(crlf) << line;
    range_lines.push_back(line.substr(text + 1));
  }
  EXPECT_EQ(range_lines, std::vector<std::string>{"Cache Range,RangeInOk, 10-15"}) << log;
}

// Random marks and drops against a plain bitset: after every step the map's invariants
// hold, its held ids are exactly the model's, two held ranges are never neighbours (the
// list stays short), the last range is held, and Find agrees with the ranges.
TEST(CacheRangeMapPropertyTest, MatchesABitsetUnderRandomMarksAndDrops) {
  constexpr uint32_t kIds = 2048;
  for (const uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    CacheRangeMap map;
    std::vector<bool> model(kIds, false);
    uint32_t window = 0;  // ids arrive around a sliding window, as packets of a stream do
    for (int step = 0; step < 3000; ++step) {
      const uint32_t r = rng() % 100;
      if (r < 3) {
        // Picks one of the 64 ids just below the window, for example 36 to 99 for a window of 100;
        // near the start it picks from 0 to 63 instead.
        const uint32_t id = window > 64 ? window - 64 + rng() % 64 : rng() % 64;
        map.DropBelow(id);
        // Includes `id` itself, as DropBelow does.
        for (uint32_t i = 0; i <= id; ++i) model[i] = false;
      } else {
        // Mostly close to the window, sometimes far behind or ahead of it.
        uint32_t id = window + rng() % 48;
        // r is at least 3 here, so 5 of its 100 values pick an id from the whole space and the
        // other 92 stay near the window.
        if (r < 8) id = rng() % kIds;
        // Keeps the index inside the model: the window can't pass 2008, but 2008 + 47 is 2055,
        // which becomes 7.
        id %= kIds;
        map.MarkOk(id);
        model[id] = true;
        if (rng() % 2 == 0 && window + 40 < kIds) ++window;
      }

      ASSERT_TRUE(map.CheckInvariant()) << "seed " << seed << " step " << step;
      const std::vector<PacketRange> ranges = map.Ranges();
      std::vector<bool> held(kIds, false);
      for (size_t i = 0; i < ranges.size(); ++i) {
        // Also protects the loop below, which uses these ids as indexes into `held`.
        ASSERT_LT(ranges[i].last, kIds);
        if (i > 0 && ranges[i].state == kOk) {
          ASSERT_NE(ranges[i - 1].state, kOk) << "held ranges left apart, step " << step;
        }
        if (ranges[i].state == kOk) {
          for (uint32_t id = ranges[i].first; id <= ranges[i].last; ++id) held[id] = true;
        } else {
          // Only marks and drops run here, so a range that is not held can only be a gap.
          ASSERT_EQ(ranges[i].state, kGap);
        }
      }
      ASSERT_EQ(held, model) << "seed " << seed << " step " << step;
      if (!ranges.empty()) {
        // A gap is added only together with a marked id beyond it, and drops cut from the front,
        // so no gap can be left at the end.
        ASSERT_EQ(ranges.back().state, kOk);
        const uint32_t probe = rng() % kIds;
        const PacketRange found = map.Find(probe);
        if (probe < ranges.front().first) {
          ASSERT_EQ(found.state, RangeState::kBelowFirst);
        } else if (probe > ranges.back().last) {
          ASSERT_EQ(found.state, RangeState::kAboveLast);
        } else {
          // The ranges are contiguous from first to last, so an id between the two ends always
          // lies in one of them.
          ASSERT_TRUE(found.first <= probe && probe <= found.last);
          ASSERT_EQ(found.state == kOk, model[probe]);
        }
      }
    }
  }
}

}  // namespace
}  // namespace miravo
