// The frame queue between a player's reader and presenter: the buffering percentage, what
// the presenter is told and when (a dry queue once, a pause, the end, a stop), frames
// held back while buffering, the reader's waits cut short by a seek; and the presentation
// clock's due times on a fake clock.
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "platform/media/frame_queue.h"
#include "platform/media/presentation_clock.h"

namespace miravo::media {
namespace {

using Kind = FrameQueue::Turn::Kind;

std::unique_ptr<Frame> At(int64_t pts_ms) {
  auto frame = std::make_unique<Frame>();
  frame->pts_ms = pts_ms;
  return frame;
}

class FrameQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { queue_.Reset(); }

  FakeClock clock_;
  FrameQueue queue_{FrameQueueOptions{.buffer_target_ms = 1000, .max_queue_ms = 3000}};
  FrameQueue::Cursor cursor_{PresentationClock(&clock_, false)};
};

TEST_F(FrameQueueTest, PushAnswersTheBufferingPercentageUntilTheTarget) {
  const struct {
    int64_t pts_ms;
    int progress;
  } cases[] = {{0, 0}, {250, 25}, {500, 50}, {999, 99}, {1000, -1}, {1200, -1}};
  for (const auto& c : cases) EXPECT_EQ(queue_.Push(At(c.pts_ms)), c.progress) << c.pts_ms;
}

TEST_F(FrameQueueTest, ThePresenterHearsOfADryQueueOncePerDrySpell) {
  EXPECT_EQ(queue_.NextTurn(&cursor_).kind, Kind::kRanDry);
  ASSERT_EQ(queue_.Push(At(0)), 0);
  ASSERT_EQ(queue_.Push(At(1000)), -1);
  for (int64_t pts : {0, 1000}) {
    FrameQueue::Turn turn = queue_.NextTurn(&cursor_);
    ASSERT_EQ(turn.kind, Kind::kFrame);
    EXPECT_EQ(turn.frame->pts_ms, pts);
  }
  EXPECT_EQ(queue_.NextTurn(&cursor_).kind, Kind::kRanDry);
  // Still dry: the presenter waits, here until the queue closes.
  std::thread closer([&] { queue_.Close(); });
  EXPECT_EQ(queue_.NextTurn(&cursor_).kind, Kind::kStop);
  closer.join();
}

TEST_F(FrameQueueTest, APauseIsToldOnceEachWay) {
  EXPECT_EQ(queue_.NextTurn(&cursor_).kind, Kind::kRanDry);
  EXPECT_TRUE(queue_.SetPaused(true));
  EXPECT_FALSE(queue_.SetPaused(true));
  FrameQueue::Turn turn = queue_.NextTurn(&cursor_);
  EXPECT_EQ(turn.kind, Kind::kPauseChanged);
  EXPECT_TRUE(turn.paused);
  EXPECT_TRUE(queue_.SetPaused(false));
  turn = queue_.NextTurn(&cursor_);
  EXPECT_EQ(turn.kind, Kind::kPauseChanged);
  EXPECT_FALSE(turn.paused);
}

// A frame waits in the queue until the buffer target is queued behind it; here the queue
// closes first.
TEST_F(FrameQueueTest, FramesAreHeldBackWhileBuffering) {
  EXPECT_EQ(queue_.NextTurn(&cursor_).kind, Kind::kRanDry);
  ASSERT_EQ(queue_.Push(At(0)), 0);
  std::thread closer([&] { queue_.Close(); });
  EXPECT_EQ(queue_.NextTurn(&cursor_).kind, Kind::kStop) << "no frame before the buffer target";
  closer.join();
}

// The end: the presenter is told once the queue is played out; the reader waits until a
// seek, which starts a new generation in which the presenter plays again.
TEST_F(FrameQueueTest, TheEndWaitsForASeekOrAStop) {
  ASSERT_EQ(queue_.Push(At(0)), 0);
  std::thread reader([&] { queue_.EndAndWait(); });
  EXPECT_EQ(queue_.NextTurn(&cursor_).kind, Kind::kFrame);
  EXPECT_EQ(queue_.NextTurn(&cursor_).kind, Kind::kEnded);
  queue_.RequestSeek(2.5);
  reader.join();
  EXPECT_FALSE(queue_.WaitForRoom()) << "a seek waits to be taken";
  double seconds = 0;
  ASSERT_TRUE(queue_.TakeSeek(&seconds));
  EXPECT_EQ(seconds, 2.5);
  EXPECT_FALSE(queue_.TakeSeek(&seconds));
  queue_.Restart();
  EXPECT_EQ(queue_.Push(At(2000)), 0) << "buffering again after the seek";
  EXPECT_EQ(queue_.Push(At(3000)), -1);
  EXPECT_EQ(queue_.NextTurn(&cursor_).kind, Kind::kFrame) << "the end was for the old generation";

  std::thread stopped_reader([&] { queue_.EndAndWait(); });
  queue_.Close();
  stopped_reader.join();
  EXPECT_FALSE(queue_.WaitForRoom());
}

TEST_F(FrameQueueTest, AFullQueueLetsTheReaderWaitUntilRoomOrASeek) {
  ASSERT_EQ(queue_.Push(At(0)), 0);
  ASSERT_EQ(queue_.Push(At(2999)), -1);
  EXPECT_TRUE(queue_.WaitForRoom());
  ASSERT_EQ(queue_.Push(At(3000)), -1);
  std::thread presenter([&] { (void)queue_.NextTurn(&cursor_); });  // takes pts 0: room again
  EXPECT_TRUE(queue_.WaitForRoom());
  presenter.join();
  ASSERT_EQ(queue_.Push(At(6000)), -1);
  queue_.RequestSeek(1);
  EXPECT_FALSE(queue_.WaitForRoom());
}

// Play after a pause goes on from the paused picture at the frames' own pace: the time
// the pause lasted does not make the frames behind it due at once.
TEST_F(FrameQueueTest, AfterAPauseTheFramesGoOnFromThePausedOneAtTheirPace) {
  clock_.SetTickCount(1000);
  FrameQueue::Cursor cursor{PresentationClock(&clock_, true)};
  for (int64_t pts = 0; pts <= 3000; pts += 100) (void)queue_.Push(At(pts));
  for (int64_t pts = 0; pts <= 500; pts += 100) {
    FrameQueue::Turn turn = queue_.NextTurn(&cursor);
    ASSERT_EQ(turn.kind, Kind::kFrame);
    EXPECT_EQ(turn.frame->pts_ms, pts);
    clock_.AdvanceMs(100);
  }
  ASSERT_TRUE(queue_.SetPaused(true));
  ASSERT_EQ(queue_.NextTurn(&cursor).kind, Kind::kPauseChanged);
  clock_.AdvanceMs(6000);
  ASSERT_TRUE(queue_.SetPaused(false));
  ASSERT_EQ(queue_.NextTurn(&cursor).kind, Kind::kPauseChanged);
  FrameQueue::Turn turn = queue_.NextTurn(&cursor);
  ASSERT_EQ(turn.kind, Kind::kFrame);
  EXPECT_EQ(turn.frame->pts_ms, 600);
  EXPECT_EQ(cursor.clock.MsUntilDue(700), 100);
  EXPECT_EQ(cursor.clock.MsUntilDue(3000), 2400);
}

TEST(PresentationClockTest, FramesFallDueAtTheirStreamTimeFromTheBase) {
  FakeClock clock;
  clock.SetTickCount(5000);
  PresentationClock presentation(&clock, true);
  EXPECT_EQ(presentation.MsUntilDue(1000), 0);  // the base
  EXPECT_EQ(presentation.MsUntilDue(1040), 40);
  clock.AdvanceMs(30);
  EXPECT_EQ(presentation.MsUntilDue(1040), 10);
  clock.AdvanceMs(10);
  EXPECT_EQ(presentation.MsUntilDue(1040), 0);
  presentation.Rebase();
  EXPECT_EQ(presentation.MsUntilDue(9000), 0);
  EXPECT_EQ(presentation.MsUntilDue(9100), 100);

  PresentationClock at_once(&clock, false);
  EXPECT_EQ(at_once.MsUntilDue(9000), 0);
  EXPECT_EQ(at_once.MsUntilDue(99000), 0);
}

}  // namespace
}  // namespace miravo::media
