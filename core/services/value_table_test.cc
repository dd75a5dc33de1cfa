/*
 * Checks the value table's store, replace and take rules, the round trip of handles through
 * decimal text, and its lookup over a component bus. A last test runs three threads against
 * ClientFlags, which shares no state with the table.
 */
#include "core/services/value_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/api/client_state.h"

namespace miravo {
namespace {

TEST(ValueTableTest, TakeAnswersOnceAndGetLeavesTheEntry) {
  ValueTable table;
  table.Set(7, "abc");
  EXPECT_EQ(table.Get(7), "abc");
  EXPECT_EQ(table.Get(7), "abc");
  EXPECT_EQ(table.Take(7), "abc");
  EXPECT_EQ(table.Take(7), "");
  EXPECT_EQ(table.Get(7), "");
}

TEST(ValueTableTest, StoringUnderAPresentKeyReplacesTheOlderText) {
  ValueTable table;
  table.Set(1, "old");
  // Set and SetInt write to the same map, so a number replaces a text.
  table.SetInt(1, 42);
  EXPECT_EQ(table.Take(1), "42");
  table.Set(2, "x");
  table.Clear();
  EXPECT_EQ(table.size(), 0u);
}

// Window handles travel through the table as "%d": a handle with its top bit set is stored
// negative and must come back as the same 32 bits.
TEST(ValueTableTest, HandlesRoundTripThroughTheDecimalText) {
  struct Case {
    uint32_t handle;
    const char* text;
  };
  // The last two cases are the ends of the int32_t range; 0xFFFFFFFE is cast to -2, stored as "-2"
  // and cast back.
  const Case cases[] = {{5, "5"}, {0xFFFFFFFEu, "-2"}, {0x80000000u, "-2147483648"}, {0x7FFFFFFFu, "2147483647"}};
  ValueTable table;
  for (const Case& c : cases) {
    table.SetInt(9, static_cast<int32_t>(c.handle));
    std::string text = table.Take(9);
    EXPECT_EQ(text, c.text);
    uint32_t back = 0;
    ASSERT_TRUE(ParseStoredHandle(text, &back)) << text;
    EXPECT_EQ(back, c.handle);
  }
}

TEST(ValueTableTest, MalformedStoredHandlesAreRefusedAndLeaveTheOutput) {
  // "12x" and "5 " stop before the end, "99999999999" overflows int32_t, and " 5" fails because
  // from_chars skips no leading space.
  for (const char* text : {"", "12x", "x", "99999999999", " 5", "5 "}) {
    uint32_t handle = 77;
    EXPECT_FALSE(ParseStoredHandle(text, &handle)) << text;
    EXPECT_EQ(handle, 77u);
  }
}

TEST(ValueTableTest, AnswersItsInterfaceOnTheBusUnderItsOwnIdOnly) {
  ComponentBus bus;
  ValueTable table;
  table.AttachTo(&bus);
  BusClient caller;
  caller.AttachTo(&bus);
  ValueTableApi* api = nullptr;
  ASSERT_TRUE(caller.Query(kValueTableId, &api));
  // Written through the queried pointer and read from the object, which shows that both reach the
  // same map.
  api->Set(3, "via bus");
  EXPECT_EQ(table.Get(3), "via bus");
  void* other = nullptr;
  EXPECT_FALSE(caller.Query(InterfaceId(10, 4, 1), &other));
}

// Flag bits are changed by three threads at once; none may be lost.
TEST(ClientFlagsTest, ConcurrentBitChangesNeverLoseAnotherBit) {
  ClientFlags flags;
  flags.Set(kFlagRememberPassword);
  std::atomic<bool> go{false};
  auto toggler = [&](uint32_t bit) {
    // Spinning until `go` is set lets the three loops overlap instead of running one after
    // another.
    while (!go.load()) {
    }
    for (int i = 0; i < 20000; ++i) {
      flags.Set(bit);
      flags.Clear(bit);
    }
  };
  std::thread a(toggler, kFlagFriendListPending);
  std::thread b(toggler, kFlagLoginInProgress);
  std::thread c(toggler, kFlagPlayerMode);
  go.store(true);
  a.join();
  b.join();
  c.join();
  // Each loop ends with Clear, so only the bit set before the threads started may remain; a stale
  // write-back could drop it or leave another bit set.
  EXPECT_EQ(flags.Get(), kFlagRememberPassword);
}

}  // namespace
}  // namespace miravo
