// Test helpers of the UI engine tests: a recording host and a fixture with an engine on a
// fake clock, a driver and a leak check of top-level widgets.
//
// Threading: UI (the test's main thread).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_engine.h"
#include "platform/win/window_system.h"

namespace miravo {

struct SeenMessage {
  Hwnd hwnd;
  uint32_t message;
  WParam wparam;
  LParam lparam;
};

// A host that answers its name, records every message and lets a test handle some.
class TestHost : public SkinWindowHost {
 public:
  explicit TestHost(std::string name = "") : name_(std::move(name)) {}
  ~TestHost() {
    if (window_ != nullptr) window_->SetHost(nullptr);
  }

  bool OnEngineMessage(Hwnd hwnd, uint32_t message, WParam wparam, LParam lparam,
                       LResult* result, int flag) override {
    if (flag != 0) return false;
    if (message == kUiGetName) {
      const size_t size = static_cast<size_t>(lparam);  // (buffer, size)
      if (name_.size() + 1 > size) {
        *result = static_cast<LResult>(name_.size() + 1);
      } else {
        std::memcpy(reinterpret_cast<char*>(wparam), name_.c_str(), name_.size() + 1);
        *result = 0;
      }
      return true;
    }
    seen.push_back({hwnd, message, wparam, lparam});
    if (handler) return handler(message, wparam, lparam, result);
    return false;
  }
  void Detach() override {
    ++detached;
    window_ = nullptr;
  }
  bool Attach(UiEngineWindow* window) override {
    window_ = window;
    ++attached;
    return refuse_attach ? false : true;
  }

  UiEngineWindow* window() { return window_; }
  // Messages of one number, in order.
  std::vector<SeenMessage> Of(uint32_t message) const {
    std::vector<SeenMessage> out;
    for (const SeenMessage& m : seen) {
      if (m.message == message) out.push_back(m);
    }
    return out;
  }

  std::vector<SeenMessage> seen;
  std::function<bool(uint32_t, WParam, LParam, LResult*)> handler;
  int attached = 0;
  int detached = 0;
  bool refuse_attach = false;

 private:
  std::string name_;
  UiEngineWindow* window_ = nullptr;
};

class UiEngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = CreateUiEngine(&ws_);
    ASSERT_NE(engine_, nullptr);
    driver_ = std::make_unique<UiDriver>(engine_.get());
  }
  void TearDown() override {
    driver_.reset();
    engine_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Every widget the engine made is gone with it.
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty())
        << QApplication::topLevelWidgets().size() << " top-level widgets left";
  }

  // A visible top-level window of `class_id` (default: a plain window).
  UiEngineWindow* TopLevel(TestHost* host, int w = 300, int h = 200, uint32_t style = 0x06CC0000 | kWsVisible) {
    if (!engine_->CreateTopLevel(kClassWindow, "top", style, 0, host, 10, 10, w, h, kNoWindow)) return nullptr;
    return host->window();
  }
  UiEngineWindow* Child(TestHost* host, const Guid& class_id, UiEngineWindow* parent,
                        uint32_t style, int x = 10, int y = 10, int w = 120, int h = 24,
                        std::string_view caption = "") {
    if (!engine_->CreateChild(class_id, caption, style | kWsChild | kWsVisible, 0, host, x, y, w, h, parent)) {
      return nullptr;
    }
    return host->window();
  }

  FakeClock clock_;
  WindowSystem ws_{&clock_};
  std::unique_ptr<UiEngine> engine_;
  std::unique_ptr<UiDriver> driver_;
};

}  // namespace miravo
