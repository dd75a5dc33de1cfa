/*
 * Drives the data reader by hand on a fake clock and compares what it sends with the expected
 * schedule. Each test queues reads, sets the tick count, ticks the reader on its own thread and
 * looks at the calls a fake directory client wrote to the shared log. Reading the log also empties
 * it, so an expectation covers just the sendings since the previous look. Where the log is not
 * enough, the tests examine a copy of the queue or the collected trace lines.
 */
#include "core/data/data_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/data_store_fixture/data_store_fixture.h"
#include "testing/fake_windows/fake_data_stores.h"

namespace miravo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DataReaderTest : public DataStoreTest {
 protected:
  void SetUp() override {
    DataStoreTest::SetUp();
    DataReader::Deps deps;
    deps.clock = &clock_;
    deps.trace = [this](std::string_view line) { traces_.emplace_back(line); };
    reader_ = std::make_unique<DataReader>(std::move(deps));
    // Reader and fake client must share the bus: the reader looks the client up at each sending
    // and sends nothing when it finds none.
    reader_->AttachTo(&bus_);
    server_.AttachTo(&bus_);
  }
  // The clock has to be set first, because the reader takes the time from it and ignores the tick
  // number passed here.
  void TickAt(uint32_t tick_count) {
    clock_.SetTickCount(tick_count);
    reader_->Tick(0);
  }
  std::vector<std::string> Sent() { return log_.Take(); }

  std::vector<std::string> traces_;
  FakeMainServerClient server_{&log_};
  // Declared last and so destroyed first, while traces_, which its trace sink appends to, still
  // exists.
  std::unique_ptr<DataReader> reader_;
};

// The sixth tick comes at 1500, when uid 10, sent at 1000, has waited 500 ms of its 16 s, so
// neither a first sending nor a resend is left.
TEST_F(DataReaderTest, BurstIsSpreadOneFirstSendingPerTickInKeyOrder) {
  for (uint32_t uid : {50u, 10u, 40u, 20u, 30u}) reader_->Queue(uid, DataRequestType::kUserInfo, kReadScheduled);
  EXPECT_THAT(Sent(), IsEmpty());
  std::vector<std::string> per_tick;
  for (int i = 0; i < 6; ++i) {
    TickAt(1000 + i * 100);
    std::vector<std::string> sent = Sent();
    ASSERT_LE(sent.size(), 1u) << "tick " << i;
    per_tick.push_back(sent.empty() ? "-" : sent[0]);
  }
  EXPECT_THAT(per_tick, ElementsAre("server.RequestUserInfo(10)", "server.RequestUserInfo(20)",
                                    "server.RequestUserInfo(30)", "server.RequestUserInfo(40)",
                                    "server.RequestUserInfo(50)", "-"));
}

// A repeated send-now request goes out again but leaves the entry alone: time stays 5000 and tries
// 1, so the resend schedule is not restarted. The scheduled request after it finds the key taken
// and changes nothing, not even the flags.
TEST_F(DataReaderTest, SendNowSendsAtOnceAndKeepsAnExistingEntry) {
  clock_.SetTickCount(5000);
  reader_->Queue(9, DataRequestType::kUserInfo, kReadNow);
  EXPECT_THAT(Sent(), ElementsAre("server.RequestUserInfo(9)"));
  clock_.SetTickCount(8000);
  reader_->Queue(9, DataRequestType::kUserInfo, kReadNow);
  reader_->Queue(9, DataRequestType::kUserInfo, kReadScheduled);
  EXPECT_THAT(Sent(), ElementsAre("server.RequestUserInfo(9)"));
  std::vector<DataRequest> entries = reader_->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].time, 5000u);
  EXPECT_EQ(entries[0].tries, 1u);
  EXPECT_EQ(entries[0].flags, kReadNow);
}

// Queue with kReadNow issues within the call, so no tick is needed. The cases use different keys,
// so entries left by earlier ones do not interfere.
TEST_F(DataReaderTest, EachTypeSendsItsRequest) {
  struct Case {
    DataRequestType type;
    uint32_t id;
    std::vector<std::string> sent;
  } cases[] = {
      {DataRequestType::kFriendList, 0, {"server.RequestFriendList()"}},
      {DataRequestType::kChannelList, 0x10003, {"server.RequestChannelList(3)"}},  // id sent as u16
      {DataRequestType::kUserInfo, 4000000000u, {"server.RequestUserInfo(4000000000)"}},
      {DataRequestType::kOrganization, 0, {}},  // no request: only the trace
      {static_cast<DataRequestType>(99), 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.type));
    traces_.clear();
    clock_.SetTickCount(4242);
    reader_->Queue(c.id, c.type, kReadNow);
    EXPECT_EQ(Sent(), c.sent);
    // The trace is written before the type is looked at, so types without a request leave a line
    // too. It shows the full id: 0x10003 is traced as 65539 although 3 is sent.
    EXPECT_THAT(traces_, ElementsAre("DataRd type:" + std::to_string(static_cast<uint32_t>(c.type)) +
                                     ",id:" + std::to_string(c.id) + ",time:4242 \n"));
  }
}

// The sending times of one unanswered entry: the pairs are {tick count, sent?}.
TEST_F(DataReaderTest, ResendsAfterGrowingDelaysCountedFromTheFirstSending) {
  struct Step {
    uint32_t now;
    bool sent;
  };
  struct Case {
    const char* name;
    uint32_t first;
    // A resend needs strictly more than the delay: 116000 - 100000 is exactly 16000 and sends
    // nothing, 116001 does.
    std::vector<Step> steps;
  } cases[] = {
      // time mod 5000 = 0: the time never moves.
      {"no jitter", 100000, {{116000, false}, {116001, true}, {164000, false}, {164001, true}, {356000, false},
                             {356001, true}}},
      // 101000 mod 5000 = 1000: after the 2nd sending time = 101000 + 1000*2 = 103000, after
      // the 3rd 103000 + 3000*3 = 112000.
      {"jitter", 101000, {{117000, false}, {117001, true}, {167000, false}, {167001, true}, {368000, false},
                          {368001, true}}},
      // Near the wrap of the tick count: 4294962000 mod 5000 = 2000; the 2nd sending is due
      // 16 s later, after the count wrapped, and not before; then time = 4294966000 and the
      // 3rd is due 64 s after it.
      {"wrap", 4294962000u, {{4294962100u, false}, {10703, false}, {10705, true}, {62704, false}, {62705, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, Queue would keep the previous case's entry with its old time and tries, and
    // the steps would be measured from the wrong start.
    reader_->Clear();
    clock_.SetTickCount(c.first);
    reader_->Queue(1, DataRequestType::kUserInfo, kReadNow);
    EXPECT_THAT(Sent(), ElementsAre("server.RequestUserInfo(1)"));
    for (const Step& s : c.steps) {
      TickAt(s.now);
      EXPECT_EQ(Sent().size(), s.sent ? 1u : 0u) << "at " << s.now;
    }
  }
}

// Steps to each due time in turn, checking one tick at the exact delay (nothing) and one a
// millisecond later (a sending). The first sending at 100000 leaves no jitter, so the entry's time
// stays put. The last delay, for tries 10, ends at 4194404000, which still fits the 32-bit tick
// count.
TEST_F(DataReaderTest, GivesUpRightAfterTheEleventhSending) {
  reader_->Queue(7, DataRequestType::kChannelList, kReadScheduled);
  TickAt(100000);
  size_t sendings = Sent().size();
  // Ten resends follow the first sending; the bound of 15 leaves room for surplus ones to be
  // counted, and only ends the loop if the entry is never dropped.
  for (int i = 0; i < 15; ++i) {
    std::vector<DataRequest> entries = reader_->Entries();
    if (entries.empty()) break;
    // Due when more than 4^(tries+1) s have passed since the entry's time.
    const uint64_t delay_ms = (uint64_t{1} << (2 * (entries[0].tries + 1))) * 1000;
    TickAt(static_cast<uint32_t>(entries[0].time + delay_ms));
    EXPECT_THAT(Sent(), IsEmpty()) << "sending " << sendings + 1 << " too early";
    TickAt(static_cast<uint32_t>(entries[0].time + delay_ms + 1));
    sendings += Sent().size();
  }
  EXPECT_EQ(sendings, kDataReadMaxSendings);
  EXPECT_THAT(reader_->Entries(), IsEmpty());
  TickAt(0xFFFFFFF0u);
  EXPECT_THAT(Sent(), IsEmpty());
}

// With no client on the bus a sending stops after its trace line, yet it counts: Queue sets tries
// to 1 and the due tick makes it 2. Time spent without a client therefore uses up the 11 sendings.
TEST_F(DataReaderTest, TriesAreCountedWithoutTheDirectoryClient) {
  server_.Detach();
  reader_->Queue(3, DataRequestType::kFriendList, kReadNow);
  TickAt(1000000 + 16001);
  std::vector<DataRequest> entries = reader_->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].tries, 2u);
  EXPECT_EQ(traces_.size(), 2u);
}

// User 5 gets time 0 from its first sending. Were that read as never sent, the tick at 100 would
// send 5 again and 6 would have to wait.
TEST_F(DataReaderTest, FirstSendingAtTickCountZeroIsNotSentAgainAsNew) {
  reader_->Queue(5, DataRequestType::kUserInfo, kReadScheduled);
  reader_->Queue(6, DataRequestType::kUserInfo, kReadScheduled);
  TickAt(0);
  TickAt(100);
  EXPECT_THAT(Sent(), ElementsAre("server.RequestUserInfo(5)", "server.RequestUserInfo(6)"));
}

// Id 1 is queued under two types and makes two entries, so Done must match both type and id.
// Removing user 1 leaves {14,1} before {22,2}.
TEST_F(DataReaderTest, DoneAndClearRemoveEntries) {
  reader_->Queue(1, DataRequestType::kUserInfo, kReadScheduled);
  reader_->Queue(1, DataRequestType::kChannelList, kReadScheduled);
  reader_->Queue(2, DataRequestType::kUserInfo, kReadScheduled);
  reader_->Done(3, DataRequestType::kUserInfo);          // not queued: nothing
  reader_->Done(1, DataRequestType::kFriendList);        // other type: nothing
  EXPECT_EQ(reader_->Entries().size(), 3u);
  reader_->Done(1, DataRequestType::kUserInfo);
  std::vector<DataRequest> entries = reader_->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].type, 14u);  // key order: type, then id
  EXPECT_EQ(entries[1].id, 2u);
  reader_->Clear();
  EXPECT_THAT(reader_->Entries(), IsEmpty());
  TickAt(2000000);
  EXPECT_THAT(Sent(), IsEmpty());
}

}  // namespace
}  // namespace miravo
