// The shell's rules as tables (stop words, which forwarded texts it takes, its
// configuration) and its dialog driven offscreen: "Select Channel" builds the stream URL
// from the three fields, "Show Log" opens the control's log file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "companions/wardle/wardle_dialog.h"
#include "companions/wardle/wardle_shell.h"
#include "base/clock.h"
#include "platform/win/window_system.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {

TEST(WardleShellTest, StopWordsAreFoundAnywhereInTheText) {
  struct Case {
    const char* text;
    bool stop;
  } cases[] = {
      {"velto://cmdkill", true},
      {"velto:// cmd kill", true},
      {"/usr/bin/wardle velto://cmdkill", true},
      {"velto://stream/cmdkiller.wmv?tip=h:1", true},  // as the rule says: anywhere
      {"velto://cmd kill", false},                     // no blank before "cmd"
      {"velto://stream/abc.wmv?tip=127.0.0.1:9906", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsStopCommand(c.text), c.stop) << c.text;
}

TEST(WardleShellTest, ForwardedTextsAreTakenOnlyWithTheTagAndBelow1024Bytes) {
  const std::string k1022(1022, 'u');
  const std::string k1023(1023, 'u');
  struct Case {
    uint32_t tag;
    const char* data;
    uint32_t size;
    bool taken;
    std::string text;
  } cases[] = {
      {kWardleForwardTag, "velto://x\0", 10, true, "velto://x"},
      {kWardleForwardTag, k1022.c_str(), 1023, true, std::string(1022, 'u')},   // 1022 + terminator
      {kWardleForwardTag, k1023.c_str(), 1024, false, ""},                     // 1023 + terminator
      {kWardleForwardTag, "ab\0cd\0", 6, true, "ab"},                           // ends at a zero
      {kWardleForwardTag, "abc", 3, true, "ab"},                                // last byte is the terminator
      {kWardleForwardTag + 1, "velto://x\0", 10, false, ""},
      {kWardleForwardTag, nullptr, 10, false, ""},
      {kWardleForwardTag, "", 0, false, ""},
  };
  for (const Case& c : cases) {
    const auto text = ForwardedText(CopyDataStruct{c.tag, c.size, c.data});
    EXPECT_EQ(text.has_value(), c.taken) << c.size;
    if (text) {
      EXPECT_EQ(*text, c.text);
    }
  }
}

TEST(WardleShellTest, ConfigurationListsServersAndChannelsWithALoopbackDefault) {
  WardleConfig none = WardleConfig::Parse("");
  EXPECT_EQ(none.servers, std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(none.channels.empty());
  WardleConfig c = WardleConfig::Parse("# lists\nserver=10.0.0.5\r\nserver=\nchannel=101\nbogus\nchannel=102\n");
  EXPECT_EQ(c.servers, std::vector<std::string>{"10.0.0.5"});
  EXPECT_EQ(c.channels, (std::vector<std::string>{"101", "102"}));
  EXPECT_EQ(WardleConfig::Load("/nonexistent/wardle.cfg").servers, std::vector<std::string>{"127.0.0.1"});
}

TEST(WardleShellTest, ForwardingWithoutARunningShellGivesUpAfterItsBound) {
  TempDir dir("miravo-wardle-unit");
  EXPECT_FALSE(ForwardToRunning("wardle velto://stream/a?tip=h", 100, dir / "miravo"));
}

// A running shell whose window is busy for longer than a send used to wait (3 s) still
// gets the command line, and gets it once: the sender waits while the shell keeps the
// connection, and does not send again what the shell may already hold.
TEST(WardleShellTest, ABusyRunningShellGetsTheCommandLineOnce) {
  TempDir dir("miravo-wardle-unit");
  const std::string folder = dir / "miravo";
  const std::string line = "wardle velto://stream/a?tip=h";
  FakeClock clock;
  WindowSystem ws(&clock);
  std::latch created(1);
  std::atomic<bool> sending{false}, sent{false};
  std::atomic<int> got{0};
  std::string text;
  Hwnd window = kNoWindow;
  std::thread owner([&] {
    window = ws.CreateWindow("wardle", [&](Hwnd, uint32_t msg, WParam, LParam lp) -> LResult {
      if (msg != kWmCopyData) return 0;
      if (std::optional<std::string> t = ForwardedText(*reinterpret_cast<const CopyDataStruct*>(lp))) text = *t;
      ++got;
      return 1;
    });
    created.count_down();
    while (!sending.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // busy: takes no messages
    (void)ws.WaitServingSends([&] { return got.load() >= 1 && sent.load(); }, 20000);
  });
  created.wait();
  auto receiver = CopyDataReceiver::Create(&ws, window, kWardleWindowCaption, folder);
  EXPECT_NE(receiver, nullptr);  // (no ASSERT: the window's thread must still be joined)
  sending = true;
  EXPECT_TRUE(ForwardToRunning(line, 100, folder));
  sent = true;
  ws.WakeAll();
  owner.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(text, line);
}

TEST(WardleDialogTest, SelectChannelBuildsTheStreamUrlAndShowLogOpensTheLog) {
  std::vector<std::string> selected, opened;
  WardleDialogActions actions;
  actions.select_url = [&](const std::string& url) { selected.push_back(url); };
  actions.log_file = [] { return std::string("/tmp/logs/x.txt"); };
  actions.open_file = [&](const std::string& path) { opened.push_back(path); };
  WardleDialog dialog(WardleConfig::Parse("server=10.1.1.1\nserver=10.2.2.2\nchannel=77\n"), actions);
  EXPECT_EQ(dialog.windowTitle().toStdString(), "wardle_media");
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.findChild<QComboBox*>("server")->currentText().toStdString(), "10.2.2.2");  // the last one
  EXPECT_EQ(dialog.findChild<QLineEdit*>("port")->text().toStdString(), "9906");
  dialog.findChild<QPushButton*>("select")->click();
  dialog.findChild<QLineEdit*>("port")->setText("7000");
  dialog.findChild<QComboBox*>("channel")->setEditText("abc");
  dialog.findChild<QPushButton*>("select")->click();
  EXPECT_EQ(selected, (std::vector<std::string>{"velto://stream/77?tip=10.2.2.2:9906",
                                                "velto://stream/abc?tip=10.2.2.2:7000"}));
  dialog.findChild<QPushButton*>("show_log")->click();
  EXPECT_EQ(opened, std::vector<std::string>{"/tmp/logs/x.txt"});
  const std::string help = dialog.findChild<QPlainTextEdit*>("help")->toPlainText().toStdString();
  EXPECT_NE(help.find("http://localhost:9906/stream/abc.wmv"), std::string::npos) << help;
}

}  // namespace
}  // namespace miravo

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
