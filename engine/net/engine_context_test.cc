/*
 * Checks three things about the engine context through a fake clock and recording outputs: which
 * local addresses it reports, that two contexts share no state, and how it formats log lines. Each
 * test builds its own context and reads the effects back from the context or from the recorded
 * lines, so the tests can run in any order.
 */
#include "engine/net/engine_context.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/net/zq_net.h"
#include "testing/fake_engine_components/recording_components.h"

namespace miravo {
namespace {

TEST(EngineContextTest, LocalAddressesLeaveLoopbackOutUnlessListedExplicitly) {
  std::vector<uint32_t> machine;
  if (ReadLocalAddresses(&machine)) {
    for (uint32_t addr : machine) EXPECT_NE(addr & 0xFF, 127u) << ZqUL2A(addr);
  }
  FakeClock clock;
  RecordingOutput output;
  EngineContext ctx(&clock, &output);
  ctx.SetLocalAddresses({ZqDns2UL("127.0.0.2")});
  std::vector<uint32_t> listed;
  ASSERT_TRUE(ctx.LocalAddresses(&listed));
  EXPECT_EQ(listed, std::vector<uint32_t>{ZqDns2UL("127.0.0.2")});

  // At most 32 are answered; a failing source leaves the output as it was.
  ctx.SetLocalAddresses(std::vector<uint32_t>(40, 5));
  ASSERT_TRUE(ctx.LocalAddresses(&listed));
  EXPECT_EQ(listed.size(), kMaxLocalAddresses);
  // This source adds a value before it fails, so the size check below also catches a partial
  // result that reaches the caller.
  ctx.SetLocalAddressSource([](std::vector<uint32_t>* out) {
    out->push_back(9);
    return false;
  });
  EXPECT_FALSE(ctx.LocalAddresses(&listed));
  EXPECT_EQ(listed.size(), kMaxLocalAddresses);
}

TEST(EngineContextTest, TwoContextsKeepTheirOwnValuesAndLines) {
  FakeClock clock;
  RecordingOutput out_a, out_b;
  EngineContext a(&clock, &out_a);
  EngineContext b(&clock, &out_b);
  EXPECT_NE(a.TempServerId(), b.TempServerId());
  a.SetLocalNodeId(Id16::FromString("aa"));
  a.SessionFlags().fetch_or(kSessionLoginPending);
  a.SelfStatus().fetch_or(kStatusOnline);
  EXPECT_TRUE(b.LocalNodeId().IsNull());
  EXPECT_EQ(b.SessionFlags().load(), 0u);
  EXPECT_FALSE(b.HasStatus(kStatusOnline));
  a.Printf("Client ID:%s", a.LocalNodeId().ToString().c_str());
  b.DebugPrintf("line %d", 2);
  // The short text "aa" fills the id from the right, and it prints as 32 upper-case digits.
  EXPECT_EQ(out_a.LogLines(), std::vector<std::string>{"Client ID:000000000000000000000000000000AA"});
  EXPECT_EQ(out_b.DebugLines(), std::vector<std::string>{"line 2"});
  EXPECT_EQ(clock.NowSeconds(), a.NowSeconds());
}

TEST(EngineContextTest, LongLinesAreCutToTheFormattingBuffer) {
  RecordingOutput output;
  EngineContext ctx(nullptr, &output);
  const std::string long_text(10000, 'x');
  ctx.Printf("%s", long_text.c_str());
  ASSERT_EQ(output.LogLines().size(), 1u);
  // One byte of the buffer goes to the terminating zero. A null format, tried next, must add no
  // line.
  EXPECT_EQ(output.LogLines()[0].size(), EngineContext::kLineBuffer - 1);
  ctx.Printf(nullptr);
  EXPECT_EQ(output.LogLines().size(), 1u);
}

}  // namespace
}  // namespace miravo
