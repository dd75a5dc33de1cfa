// Fuzz target of the skin loader and builder: the input is a small skin folder, files
// separated by a line "----" (lmskin.xml, a.xml, b.xml, s.lua, in that order). The script
// host loads lmskin.xml with its includes and scripts; a skin it refuses leaves nothing
// behind, and every definition it keeps is built into windows on the real UI engine
// (offscreen), which run their "oninit" scripts, and closed again. Scripts cannot show
// message boxes here (they would wait for a user).
//
// Threading: single-threaded (the fuzzer's thread is the UI thread).

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QApplication>

#include "base/clock.h"
#include "base/file_ops.h"
#include "platform/script/script_engine.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_engine.h"
#include "platform/win/window_system.h"
#include "shell/skin/script_host.h"
#include "shell/skin/skin_view.h"
#include "testing/temp_dir/temp_dir.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr const char* kFileNames[] = {"lmskin.xml", "a.xml", "b.xml", "s.lua"};
constexpr std::string_view kSeparator = "\n----\n";
// Windows built per input (the builder's cost grows with them, not its paths).
constexpr int kMaxBuilds = 8;

// The skin folder of every input, removed at exit.
const std::string& WorkFolder() {
  static const miravo::TempDir dir("miravo_skin_fuzz");
  return dir.path();
}

// What lives for the whole run: Qt, the window layer and the UI engine.
struct Ui {
  Ui() : windows(miravo::SystemClock::Default()) {
    if (::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    app = std::make_unique<QApplication>(argc, argv);
    engine = miravo::CreateUiEngine(&windows);
    Check(engine != nullptr);
    driver = std::make_unique<miravo::UiDriver>(engine.get());
    folder = WorkFolder();
  }

  int argc = 1;
  char name[16] = "skin_fuzz";
  char* argv[2] = {name, nullptr};
  std::unique_ptr<QApplication> app;
  miravo::WindowSystem windows;
  std::unique_ptr<miravo::UiEngine> engine;
  std::unique_ptr<miravo::UiDriver> driver;
  std::string folder;
};

Ui& TheUi() {
  static Ui* ui = new Ui();  // lives to the end of the process
  return *ui;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Ui& ui = TheUi();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The files of this input (missing ones are removed, so nothing of the last one stays).
  size_t start = 0;
  for (const char* name : kFileNames) {
    const std::string path = ui.folder + "/" + name;
    if (start > input.size()) {
      std::filesystem::remove(path);
      continue;
    }
    size_t end = input.find(kSeparator, start);
    if (end == std::string_view::npos) end = input.size();
    Check(miravo::WriteFileAtomic(path, std::string(input.substr(start, end - start))));
    start = end + kSeparator.size();
  }

  miravo::ScriptEngineOptions options;
  options.instruction_budget = 200'000;
  options.memory_limit = 4u << 20;
  options.log = [](std::string_view) {};
  auto scripts = miravo::ScriptEngine::Create(std::move(options));
  Check(scripts != nullptr);
  {
    miravo::ScriptHost host(ui.engine.get(), scripts.get());
    Check(host.Start("", ui.folder));
    Check(scripts->RegisterFunction("MessageBoxByKey", [](const miravo::ScriptArgs&, miravo::ScriptResults* out) {
      out->push_back(miravo::ScriptValue::Int(miravo::kIdOk));
    }));
    const bool loaded = host.LoadSkinTree(ui.folder + "/lmskin.xml");
    if (!loaded) {
      // Refused whole: no definition and no template was kept.
      Check(!host.skin_document()->FirstChildElement()->IsValid());
      Check(!host.template_document()->FirstChildElement()->IsValid());
    }

    std::vector<std::unique_ptr<miravo::SkinView>> views;
    for (miravo::XmlElement* e = host.skin_document()->FirstChildElement();
         e->IsValid() && static_cast<int>(views.size()) < kMaxBuilds; e = e->NextSiblingElement()) {
      auto view = std::make_unique<miravo::SkinView>(std::string(e->Attribute("name").ValueView()));
      if (view->BuildWindow(miravo::kNoWindow, e->NameView())) views.push_back(std::move(view));
    }
    for (auto& view : views) {
      if (view->window() != nullptr) view->window()->Close();
    }
    ui.driver->ProcessEvents();
    views.clear();
    ui.driver->ProcessEvents();
  }
  return 0;
}
