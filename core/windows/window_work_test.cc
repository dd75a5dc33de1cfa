/*
 * Exercises the posting helpers against a WindowSystem driven by a fake clock, the sizing of
 * blocks for long texts, and the form of notice ids. A posted message waits in the queue until
 * PumpMessages runs the window procedure, so results are examined after the pump.
 */
#include "core/windows/window_work.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "core/windows/routed_reply.h"
#include "core/windows/window_ids.h"

namespace miravo {
namespace {

struct Received {
  uintptr_t code;
  std::string text;
};

TEST(WindowWorkTest, BlockReachesTheWindowWhichOwnsIt) {
  FakeClock clock(1000);
  WindowSystem windows(&clock);
  std::vector<Received> received;
  Hwnd hwnd = windows.CreateWindow("w", [&](Hwnd, uint32_t msg, WParam wp, LParam lp) -> LResult {
    if (msg != kWmWork) return 0;
    ArgBuffer in;
    // The message carries only the block's address, so the receiver must attach with the same size
    // that the sender allocated.
    in.Attach(reinterpret_cast<void*>(lp), kNoticeBlockSize);
    uint32_t a = in.GetU32();
    std::string text = in.GetString();
    // The window owns the block by now and has to free it, after both values have been read out.
    in.Free();
    received.push_back({wp, std::to_string(a) + ":" + text});
    return 0;
  });
  ASSERT_NE(hwnd, kNoWindow);

  ArgBuffer out;
  OwnedBlock block = NewWorkBlock(kNoticeBlockSize, &out);
  // Fields are read back in the order they were written: the number first, then the string.
  ASSERT_TRUE(out.PutU32(7));
  ASSERT_TRUE(out.PutString("hello"));
  EXPECT_TRUE(PostWorkBlock(&windows, hwnd, kWorkingWorkNotice, std::move(block)));
  windows.PumpMessages();

  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].code, kWorkingWorkNotice);
  EXPECT_EQ(received[0].text, "7:hello");
}

// A block that cannot be posted is freed by the helper (the leak checker sees a lost one).
TEST(WindowWorkTest, FailedPostsFreeTheBlockAndReportFalse) {
  FakeClock clock(1000);
  WindowSystem windows(&clock);
  EXPECT_FALSE(PostWorkBlock(&windows, kNoWindow, 1, NewWorkBlock(64, nullptr)));
  // No window was created here, so this handle passes the helper's own checks and the post itself
  // fails; the calls with kNoWindow and a null system are refused before any post.
  EXPECT_FALSE(PostWorkBlock(&windows, 12345, 1, NewWorkBlock(64, nullptr)));
  EXPECT_FALSE(PostWorkBlock(nullptr, 1, 1, NewWorkBlock(64, nullptr)));
  EXPECT_FALSE(PostWork(&windows, 12345, 1, 0));
}

TEST(WindowWorkTest, ABlockGrowsWithItsTextInsteadOfCuttingIt) {
  EXPECT_EQ(WorkBlockCapacity(kConferenceBlockSize, 0), kConferenceBlockSize);
  // 3840 + 256 is exactly 4096, so the fixed size still holds; one byte more gives 4097.
  // UINT32_MAX bytes leave no room for the margin, hence 0.
  EXPECT_EQ(WorkBlockCapacity(kConferenceBlockSize, 3840), kConferenceBlockSize);
  EXPECT_EQ(WorkBlockCapacity(kConferenceBlockSize, 3841), 4097u);
  EXPECT_EQ(WorkBlockCapacity(kConferenceBlockSize, size_t{UINT32_MAX}), 0u);
  // A message of 10,000 bytes goes into its block whole, with the sender's uid before it.
  const std::string xml(10000, 'm');
  ArgBuffer out;
  // The capacity is 10000 + 256 = 10256 bytes, and the margin takes the uid and whatever the
  // string needs besides its text.
  OwnedBlock block = NewWorkBlock(WorkBlockCapacity(kConferenceBlockSize, xml.size()), &out);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(out.PutU32(7));
  EXPECT_TRUE(out.PutString(xml));
  ArgBuffer in;
  // Reads the same memory that block still owns, so there is no Free here, unlike in a window that
  // received the block.
  in.Attach(block.get(), WorkBlockCapacity(kConferenceBlockSize, xml.size()));
  EXPECT_EQ(in.GetU32(), 7u);
  EXPECT_EQ(in.GetString(), xml);
}

TEST(RoutedReplyTest, NoticeIdsKeepTheirWireForm) {
  // The largest 32-bit value shows that the handle is written as unsigned decimal and not as -1.
  EXPECT_EQ(MakeNoticeId("0f8fad5b-d9cb-469f-a165-70867728950e", 4294967295u),
            "{0f8fad5b-d9cb-469f-a165-70867728950e}_{4294967295}");
}

}  // namespace
}  // namespace miravo
