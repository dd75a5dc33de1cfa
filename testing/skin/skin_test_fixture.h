// Test fixture pieces for the skin window model: the shipped skin unpacked from its
// cabinet into a private temporary folder, a Qt UI engine with its window layer, the
// script engine and the script host, and a view that records what reaches it.
//
// Threading: test thread (the UI thread) only.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file_ops.h"
#include "core/skin/cabinet_extractor.h"
#include "gtest/gtest.h"
#include "platform/script/script_engine.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_engine.h"
#include "platform/win/window_system.h"
#include "shell/skin/script_host.h"
#include "shell/skin/skin_view.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo::skintest {

// A view that records the messages, skin events and releases that reach it, and can be
// told to handle the work message 2251 by ending its modal run with the posted value.
class RecordingView : public SkinView {
 public:
  struct Event {
    std::string control;
    std::string event;
    std::string argument;
  };
  struct Seen {
    std::string control;
    uint32_t message;
    WParam wparam;
    LParam lparam;
  };

  explicit RecordingView(std::string name) : SkinView(std::move(name)) {}

  LResult OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) override {
    messages.push_back({control->Name(), message, wparam, lparam});
    if (message == kWmWork && window() != nullptr && control == window()) {
      *handled = true;
      window()->EndModal(static_cast<int>(lparam));
      return 0;
    }
    return SkinView::OnMessage(control, message, wparam, lparam, handled);
  }
  void OnSkinEvent(SkinWindow* control, std::string_view event, std::string_view argument) override {
    events.push_back({control->Name(), std::string(event), std::string(argument)});
  }
  void OnWindowReleased() override {
    ++released;
    SkinView::OnWindowReleased();
  }

  // The messages `message` seen from control `name`.
  std::vector<Seen> From(std::string_view name, uint32_t message) const {
    std::vector<Seen> out;
    for (const Seen& s : messages) {
      if (s.control == name && s.message == message) out.push_back(s);
    }
    return out;
  }

  std::vector<Seen> messages;
  std::vector<Event> events;
  int released = 0;
};

// A private temporary folder (mode 0700), removed at the end.
using PrivateDir = ::miravo::TempDir;

// The packed skin of this build.
inline std::string SkinPackagePath() {
  const char* bin = std::getenv("MIRAVO_BINARY_DIR");
  return std::string(bin != nullptr ? bin : ".") + "/skin/bin.skn";
}

// The UI engine, the scripts and the host over the skin in `skin_folder`.
class SkinWorld {
 public:
  explicit SkinWorld(ScriptEngineOptions options = {}) : windows_(SystemClock::Default()) {
    options.log = [this](std::string_view line) { script_log.emplace_back(line); };
    scripts_ = ScriptEngine::Create(std::move(options));
    ui_ = CreateUiEngine(&windows_);
    if (ui_ != nullptr && scripts_ != nullptr) {
      host_ = std::make_unique<ScriptHost>(ui_.get(), scripts_.get());
      driver_ = std::make_unique<UiDriver>(ui_.get());
    }
  }
  ~SkinWorld() {
    // Windows close first (their views see the release), then the views, the host, the
    // engine and the layer.
    for (auto it = views_.rbegin(); it != views_.rend(); ++it) {
      if ((*it)->window() != nullptr) (*it)->window()->Close();
    }
    views_.clear();
    if (driver_) driver_->ProcessEvents();
    driver_.reset();
    host_.reset();
    ui_.reset();
  }
  SkinWorld(const SkinWorld&) = delete;
  SkinWorld& operator=(const SkinWorld&) = delete;

  bool ready() const { return host_ != nullptr; }
  ScriptHost* host() { return host_.get(); }
  UiEngine* ui() { return ui_.get(); }
  UiDriver* driver() { return driver_.get(); }
  ScriptEngine* scripts() { return scripts_.get(); }
  WindowSystem* windows() { return &windows_; }

  // A view owned by the world, its window built under `parent` and shown (as the client
  // shows the windows it opens). Null when the build failed.
  RecordingView* Build(const std::string& name, Hwnd parent = kNoWindow, bool show = true) {
    auto view = std::make_unique<RecordingView>(name);
    if (!view->BuildWindow(parent, "window")) return nullptr;
    if (show) view->window()->Show(true);
    views_.push_back(std::move(view));
    return views_.back().get();
  }
  RecordingView* Adopt(std::unique_ptr<RecordingView> view) {
    views_.push_back(std::move(view));
    return views_.back().get();
  }

  std::vector<std::string> script_log;

 private:
  WindowSystem windows_;
  std::unique_ptr<ScriptEngine> scripts_;
  std::unique_ptr<UiEngine> ui_;
  std::unique_ptr<ScriptHost> host_;
  std::unique_ptr<UiDriver> driver_;
  std::vector<std::unique_ptr<RecordingView>> views_;
};

// Unpacks the shipped skin into the new private folder `folder` with the client's cabinet
// code.
inline void UnpackShippedSkin(const std::string& folder) {
  ASSERT_TRUE(std::filesystem::exists(SkinPackagePath())) << SkinPackagePath();
  // The client unpacks into a folder private to the user (core/util/paths.h).
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
  ASSERT_TRUE(UnpackSkinPackage(SkinPackagePath(), folder)) << "the skin package does not unpack";
  ASSERT_TRUE(std::filesystem::exists(folder + "/lmskin.xml"));
}

}  // namespace miravo::skintest
