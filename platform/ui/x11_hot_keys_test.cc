// Global hot keys on a real X server (run under Xvfb, keys typed by xdotool through the
// XTEST extension, as a keyboard would): a registered combination reaches its window with
// or without Caps Lock, other combinations and released ones do not, and a combination
// that another X client holds is refused. xdotool is required: a missing one fails.
#include "platform/ui/x11_hot_keys.h"

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include <chrono>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace miravo {
namespace {

constexpr uint32_t kCtrlAlt = kModControl | kModAlt;

class X11HotKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hwnd_ = windows_.CreateWindow("hot", [this](Hwnd, uint32_t message, WParam wparam, LParam lparam) -> LResult {
      if (message == kWmHotKey) presses_.emplace_back(static_cast<int32_t>(wparam), lparam);
      return 0;
    });
    ASSERT_NE(hwnd_, kNoWindow);
    keys_ = X11HotKeys::Create(&windows_);
    ASSERT_NE(keys_, nullptr) << "not on an X server (QT_QPA_PLATFORM=" << qgetenv("QT_QPA_PLATFORM").data() << ")";
  }
  void TearDown() override {
    keys_.reset();
    (void)windows_.DestroyWindow(hwnd_);
  }

  // Types `keys` (xdotool's names, "ctrl+alt+x") as the keyboard would.
  static void Type(const char* keys) {
    QProcess xdotool;
    xdotool.start("xdotool", {"key", keys});
    ASSERT_TRUE(xdotool.waitForFinished(10000)) << "xdotool is required: " << xdotool.errorString().toStdString();
    ASSERT_EQ(xdotool.exitCode(), 0);
  }
  // Runs Qt's loop and the window layer's queue until `count` presses arrived (bounded).
  bool WaitForPresses(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (presses_.size() < count && std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      (void)windows_.PumpMessages();
    }
    return presses_.size() >= count;
  }

  WindowSystem windows_{SystemClock::Default()};
  Hwnd hwnd_ = kNoWindow;
  std::unique_ptr<X11HotKeys> keys_;
  std::vector<std::pair<int32_t, LParam>> presses_;
};

TEST_F(X11HotKeysTest, RegisteredCombinationReachesItsWindowAlsoWithCapsLock) {
  ASSERT_TRUE(keys_->Register(hwnd_, 7, kCtrlAlt, 'X'));
  Type("ctrl+alt+x");
  ASSERT_TRUE(WaitForPresses(1));
  EXPECT_EQ(presses_[0], std::make_pair(7, HotKeyLParam(kCtrlAlt, 'X')));

  Type("Caps_Lock");
  Type("ctrl+alt+x");
  Type("Caps_Lock");
  ASSERT_TRUE(WaitForPresses(2));
  EXPECT_EQ(presses_[1].first, 7);
}

TEST_F(X11HotKeysTest, OtherCombinationsAndReleasedOnesDoNotReachIt) {
  ASSERT_TRUE(keys_->Register(hwnd_, 7, kCtrlAlt, 'X'));
  ASSERT_TRUE(keys_->Register(hwnd_, 8, kCtrlAlt, 'Y'));  // the marker that ends each round
  EXPECT_FALSE(keys_->Register(hwnd_, 9, kCtrlAlt, 'X')) << "taken by this program";
  EXPECT_FALSE(keys_->Register(hwnd_, 7, kCtrlAlt, 'Z')) << "id in use for this window";
  EXPECT_FALSE(keys_->Register(hwnd_, 10, kCtrlAlt, 0x70)) << "no such key";

  // X delivers in order: nothing for the first keys once the marker has come.
  Type("x");
  Type("ctrl+x");
  Type("ctrl+shift+alt+x");
  Type("ctrl+alt+y");
  ASSERT_TRUE(WaitForPresses(1));
  EXPECT_EQ(presses_, (std::vector<std::pair<int32_t, LParam>>{{8, HotKeyLParam(kCtrlAlt, 'Y')}}));

  EXPECT_TRUE(keys_->Unregister(hwnd_, 7));
  EXPECT_FALSE(keys_->Unregister(hwnd_, 7));
  Type("ctrl+alt+x");
  Type("ctrl+alt+y");
  ASSERT_TRUE(WaitForPresses(2));
  EXPECT_EQ(presses_.size(), 2u);
  EXPECT_EQ(presses_[1].first, 8);
}

TEST_F(X11HotKeysTest, CombinationHeldByAnotherClientIsRefusedUntilItLetsGo) {
  // Another program on the same display holds Ctrl+Alt+Z.
  xcb_connection_t* other = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(other), 0);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
  xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
      other, xcb_get_keyboard_mapping(other, xcb_get_setup(other)->min_keycode,
                                      xcb_get_setup(other)->max_keycode - xcb_get_setup(other)->min_keycode + 1),
      nullptr);
  ASSERT_NE(map, nullptr);
  xcb_keycode_t z = 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  for (int i = 0; z == 0 && i < xcb_get_keyboard_mapping_keysyms_length(map); ++i) {
    if (syms[i] == 'z') z = static_cast<xcb_keycode_t>(xcb_get_setup(other)->min_keycode + i / map->keysyms_per_keycode);
  }
  free(map);
  ASSERT_NE(z, 0);
  const uint16_t ctrl_alt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
  ASSERT_EQ(xcb_request_check(other, xcb_grab_key_checked(other, 1, root, ctrl_alt, z, XCB_GRAB_MODE_ASYNC,
                                                          XCB_GRAB_MODE_ASYNC)),
            nullptr);

  EXPECT_FALSE(keys_->Register(hwnd_, 7, kCtrlAlt, 'Z'));
  xcb_disconnect(other);  // its grabs go with it
  EXPECT_TRUE(keys_->Register(hwnd_, 7, kCtrlAlt, 'Z'));
  Type("ctrl+alt+z");
  ASSERT_TRUE(WaitForPresses(1));
  EXPECT_EQ(presses_[0].first, 7);
}

}  // namespace
}  // namespace miravo
