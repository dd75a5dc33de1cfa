// ClientApp: the main client put together, in start-up order:
//
//   folders (local.cfg and the user folders in the data folder, the skin unpacked from
//   the install folder's bin.skn into the private skin folder) -> UI engine, script
//   engine, skin -> ComponentBus, DataContainer, CoreServices, ViewManager -> attach
//   (core services and members, data stores and members, view manager) -> the view
//   manager's window (published as "ViewMgr_0101", the player-view manager given the
//   bus) -> player frame and window (2251 code 29) -> main frame (code 1) -> loop.
//
// Shutdown runs backwards: view manager, core services, data stores, bus. The program
// (lumobin_main.cc) adds the single-instance lock and the QApplication; tests assemble the
// same client with a fake clock, their own window layer and recording programs.
//
//   install folder: wardle, dandry, update          (the program's folder)
//   shipped folder: bin.skn, snd/, local.cfg        (the program's folder when it holds
//                   bin.skn, else <prefix>/share/miravo; read only, the default local.cfg
//                   is copied into the data folder on first start)
//   data folder:    local.cfg, uid.cfg, <uid>/...   ($XDG_CONFIG_HOME/miravo by default;
//                   0700, owner checked)
//
// Threading: user-interface thread (the QApplication's).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "core/bus/component_bus.h"
#include "core/data/data_container.h"
#include "core/net/udp_transport.h"
#include "core/api/client_state.h"
#include "core/services/core_services.h"
#include "messaging/view_host/messaging_view_host.h"
#include "platform/script/script_engine.h"
#include "platform/ui/ui_engine.h"
#include "platform/win/hot_keys.h"
#include "platform/win/shell_open.h"
#include "platform/win/sound.h"
#include "shell/app/view_manager.h"
#include "shell/commands/sound_notifier.h"
#include "shell/skin/script_host.h"
#include "shell/windows/program_view_host.h"
#include "shell/windows/tray_icon.h"

namespace miravo {

struct ClientOptions {
  Clock* clock = nullptr;             // null: the system clock
  WindowSystem* windows = nullptr;    // null: WindowSystem::Default()
  ClientContext* context = nullptr;   // null: ClientContext::Process()
  std::string install_folder;         // required: the companion programs
  std::string shipped_folder;         // "": install_folder
  std::string data_folder;            // "": the user's data folder; made private (MakeDataFolder)
  std::string skin_root;              // "": $XDG_RUNTIME_DIR, else the cache folder
  std::string rendezvous_folder;      // copy-data sockets; "": the per-user folder
  Spawner* spawner = nullptr;         // null: PosixSpawner::Default()
  TrayArea* tray = nullptr;           // borrowed; null: no icon
  SoundOutput* sounds = nullptr;      // borrowed; null: the machine's sound output
  HotKeys* hot_keys = nullptr;        // borrowed; null: no boss key
  // The web panels' browsers; null: the browser panel component from the class registry.
  PanelBrowserFactory browsers;
  // The player-view manager; null: the registered component (liborvane.so, registered
  // from the install folder on first start; none when it cannot be had).
  PlayerViewSource* player_views = nullptr;
  bool start_clock_thread = true;     // false: the owner ticks core().clock_service()
  std::function<std::unique_ptr<UdpTransport>()> make_transport;  // null: the real one
  std::function<void(uint32_t ms)> sleep;                          // null: sleeps
  // The program's log lines (a damaged local.cfg set aside); null: stderr, "lumobin: ".
  std::function<void(std::string_view line)> log;
};

class ClientApp {
 public:
  explicit ClientApp(ClientOptions options);
  // Shutdown in reverse order of start-up.
  ~ClientApp();
  ClientApp(const ClientApp&) = delete;
  ClientApp& operator=(const ClientApp&) = delete;

  // Start-up up to the posted main frame. False when the data folder, the skin package
  // (missing, damaged, without "lmskin.xml"), the UI engine or the script engine cannot be
  // had: the reason, one line, in `error()`.
  bool Start();
  // The message loop until the exit sequence ends it; its exit code.
  int Run();

  const std::string& error() const { return error_; }
  UiEngine* ui() { return ui_.get(); }
  WindowSystem& windows() { return *options_.windows; }
  ComponentBus& bus() { return bus_; }
  CoreServices& core() { return *core_; }
  DataContainer& data() { return *data_; }
  ViewManager& view_manager() { return *view_; }
  ProgramViewHost& host() { return *host_; }
  ShellOpener& shell() { return *shell_; }

  // The install folder: MIRAVO_INSTALL_DIR when set, else the running program's folder.
  static std::string DefaultInstallFolder();
  // MIRAVO_INSTALL_DIR when set, else FindShippedFolder (core/util/paths.h) of the running
  // program's folder.
  static std::string DefaultShippedFolder();
  // $XDG_CONFIG_HOME/miravo, else ~/.config/miravo.
  static std::string DefaultDataFolder();

 private:
  // The steps of Start, in order. The first two fail with the reason in error_.
  bool PrepareFolders();
  bool StartSkin();
  void MakeCoreObjects();
  // The program's view hosts: the shell's windows (the player window with the channel's
  // room pane), and messaging's in front of it, which builds the messaging windows.
  void MakeWindowHost();
  // The sound notifier and the view manager with the player-view manager.
  void MakeViewManager();
  // The injected player-view manager, else the shipped component; null without one.
  PlayerViewSource* PlayerViews();

  ClientOptions options_;
  std::string error_;
  std::unique_ptr<UiEngine> ui_;
  std::unique_ptr<ScriptEngine> scripts_;
  std::unique_ptr<ScriptHost> script_host_;
  std::unique_ptr<ShellOpener> shell_;
  ComponentBus bus_;
  std::unique_ptr<DataContainer> data_;
  std::unique_ptr<CoreServices> core_;
  std::unique_ptr<SoundOutput> own_sounds_;
  std::unique_ptr<SoundNotifier> sounds_;
  std::unique_ptr<PlayerViewSource> own_player_views_;
  std::unique_ptr<ProgramViewHost> host_;
  std::unique_ptr<MessagingViewHost> messaging_host_;
  std::unique_ptr<ViewManager> view_;
};

}  // namespace miravo
