#include "lumobin/client_app.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "base/file_ops.h"
#include "base/user_dirs.h"
#include "controls/playerviews/orvane_api.h"
#include "core/install/swap_journal.h"
#include "core/skin/cabinet_extractor.h"
#include "core/store/local_store.h"
#include "core/store/xml_log_writer.h"
#include "core/xml/xml_document.h"
#include "core/xml/xml_element.h"
#include "core/util/paths.h"
#include "messaging/conference/channel_room_pane.h"
#include "platform/media/sound_clip_player.h"
#include "shell/windows/brovik_browser.h"
#include "shell/windows/shipped_component.h"

namespace miravo {

namespace {

std::string EnvPath(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

// The player-view manager component (liborvane.so), created by class id and asked
// through its in-process interface, which hands back the view it makes.
class ComponentPlayerViews final : public PlayerViewSource {
 public:
  explicit ComponentPlayerViews(com::ComPtr<IPlayerViewSource> manager) : manager_(std::move(manager)) {}
  void SetBus(ComponentBus* bus) override { (void)manager_->SetLocalCtrl(bus); }
  PlayerViewApi* CreateView(PlayerViewKind kind, PlayerViewHwnd parent) override {
    return manager_->CreateView(kind, static_cast<int32_t>(parent));
  }

 private:
  com::ComPtr<IPlayerViewSource> manager_;
};

}  // namespace

std::string ClientApp::DefaultInstallFolder() {
  const std::string env = EnvPath("MIRAVO_INSTALL_DIR");
  if (!env.empty()) return env;
  const std::string folder = ProgramFolder();
  return folder.empty() ? std::string(".") : folder;
}

std::string ClientApp::DefaultShippedFolder() {
  const std::string env = EnvPath("MIRAVO_INSTALL_DIR");
  return !env.empty() ? env : FindShippedFolder(DefaultInstallFolder());
}

std::string ClientApp::DefaultDataFolder() { return UserConfigFolder(); }

ClientApp::ClientApp(ClientOptions options) : options_(std::move(options)) {
  if (options_.clock == nullptr) options_.clock = SystemClock::Default();
  if (options_.windows == nullptr) options_.windows = WindowSystem::Default();
  if (options_.context == nullptr) options_.context = ClientContext::Process();
  if (options_.spawner == nullptr) options_.spawner = PosixSpawner::Default();
  if (options_.shipped_folder.empty()) options_.shipped_folder = options_.install_folder;
  if (!options_.log) {
    options_.log = [](std::string_view line) {
      std::fprintf(stderr, "lumobin: %.*s\n", static_cast<int>(line.size()), line.data());
    };
  }
}

ClientApp::~ClientApp() {
  // What the windows handed to the log writer reaches the user's files first.
  XmlLogWriter::Process()->Flush();
  view_.reset();
  host_.reset();
  own_player_views_.reset();
  core_.reset();
  data_.reset();
  sounds_.reset();
  script_host_.reset();
  scripts_.reset();
  ui_.reset();
}

bool ClientApp::Start() {
  // An update killed midway is made whole (all old or all new) before the install is read.
  InstallFolder install(options_.install_folder);
  (void)RecoverInterruptedSwap(&install);
  if (!PrepareFolders() || !StartSkin()) return false;
  const std::string path_list = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  shell_ = std::make_unique<ShellOpener>(SchemeTable::Default(options_.install_folder, path_list), options_.spawner);
  MakeCoreObjects();
  MakeWindowHost();
  MakeViewManager();

  core_->AttachTo(&bus_);
  core_->AttachMembers();
  data_->AttachTo(&bus_);
  data_->AttachMembers();
  view_->AttachTo(&bus_);
  (void)view_->CreateMainWindow();
  view_->OpenEmoticonPicker();
  view_->OpenPlayer();
  view_->OpenMainFrame();
  return true;
}

bool ClientApp::PrepareFolders() {
  // What the client writes lives in the private data folder; what it ships is read from
  // the shipped folder, which may be root's: nothing is written there.
  std::string data_folder;
  const bool data_ok = options_.data_folder.empty() ? MakeUserDataFolder(&data_folder)
                                                    : MakeDataFolder(options_.data_folder, &data_folder);
  if (!data_ok) {
    error_ = "the data folder " + (options_.data_folder.empty() ? DefaultDataFolder() : options_.data_folder) +
             " is not this user's private folder";
    return false;
  }
  PathOptions paths;
  paths.app_folder = data_folder;
  paths.shipped_folder = options_.shipped_folder;
  paths.skin_root = options_.skin_root;
  paths.unpack = UnpackSkinPackage;
  InitPaths(paths);
  // Settings that do not parse or hold no "cfg" root are kept aside, never overwritten by
  // the next save; the start goes on from the shipped ones.
  std::string why;
  const std::string aside = LocalStore::SetAsideDamagedSettings(&why);
  if (!aside.empty()) {
    options_.log(AppPath("\\local.cfg") + " " + why + ": moved aside as " + aside +
                 "; starting from the shipped settings");
  }
  // First start: the settings the suite ships (server address, update list) become the
  // user's own, private because the login settings are stored beside them.
  (void)CopyShippedDefault("\\local.cfg", 0600);
  return true;
}

bool ClientApp::StartSkin() {
  // A skin that is not the shipped package's (none, or an older one left in the folder)
  // would leave a client without windows: the start ends with the reason instead.
  error_ = SkinPackageProblem();
  if (!error_.empty()) return false;
  const std::string skin_file = SkinPath("\\lmskin.xml");
  struct stat st {};
  if (::stat(skin_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = "the skin package " + ShippedPath("\\bin.skn") + " holds no lmskin.xml";
    return false;
  }
  // The script host passes over a skin file that does not parse, which for the top one
  // would leave a client without any window.
  std::string text;
  XmlElement top{std::string_view()};
  if (!ReadFileToString(skin_file, &text) ||
      !top.Parse(std::string_view(text).substr(text.compare(0, 3, kUtf8Bom) == 0 ? 3 : 0))) {
    error_ = "the skin package " + ShippedPath("\\bin.skn") + " holds an lmskin.xml that does not parse";
    return false;
  }
  ui_ = CreateUiEngine(options_.windows);
  if (ui_ == nullptr) {
    error_ = "the UI engine cannot start";
    return false;
  }
  scripts_ = ScriptEngine::Create();
  if (scripts_ == nullptr) {
    error_ = "the script engine cannot start";
    return false;
  }
  script_host_ = std::make_unique<ScriptHost>(ui_.get(), scripts_.get());
  if (!script_host_->Start(skin_file, SkinPath(""))) {
    error_ = "no private skin folder";
    return false;
  }
  return true;
}

void ClientApp::MakeCoreObjects() {
  DataContainer::Deps data_deps;
  data_deps.clock = options_.clock;
  data_deps.context = options_.context;
  data_deps.trace = [](std::string_view) {};
  data_ = std::make_unique<DataContainer>(std::move(data_deps));
  CoreServices::Options core_options;
  core_options.clock = options_.clock;
  core_options.context = options_.context;
  core_options.windows = options_.windows;
  core_options.make_transport = options_.make_transport;
  core_options.start_clock_thread = options_.start_clock_thread;
  core_ = std::make_unique<CoreServices>(std::move(core_options));
}

void ClientApp::MakeWindowHost() {
  MainFrame::Deps frame;
  frame.clock = options_.clock;
  frame.context = options_.context;
  frame.shell = shell_.get();
  frame.tray = options_.tray;
  frame.hot_keys = options_.hot_keys;
  frame.install_folder = options_.install_folder;
  // The program's icon is the skin's.
  frame.icon_file = SkinPath("\\pic\\logo.png");
  // The working face and the player window make their panels' browsers the same way.
  PanelBrowserFactory browsers = options_.browsers ? options_.browsers : BrovikBrowserFactory(options_.install_folder);
  frame.browsers = browsers;
  PlayerWindow::Deps player;
  player.context = options_.context;
  player.shell = shell_.get();
  player.rendezvous_folder = options_.rendezvous_folder;
  player.browsers = std::move(browsers);
  player.room_pane = MakeChannelRoomPane;
  host_ = std::make_unique<ProgramViewHost>(&bus_, frame, player);
  messaging_host_ = std::make_unique<MessagingViewHost>(
      host_.get(), MessagingViewHost::Deps{&bus_, options_.clock, options_.context});
}

PlayerViewSource* ClientApp::PlayerViews() {
  if (options_.player_views != nullptr) return options_.player_views;
  // Without the component the player window goes without views (nothing plays).
  com::ComPtr<IPlayerViewSource> manager;
  if (CreateShippedComponent(kOrvaneIdentity.clsid, kIidPlayerViewSource, kOrvaneIdentity.library_file, options_.install_folder,
                             manager.OutVoid()) != com::kOk ||
      !manager) {
    return nullptr;
  }
  own_player_views_ = std::make_unique<ComponentPlayerViews>(std::move(manager));
  return own_player_views_.get();
}

void ClientApp::MakeViewManager() {
  SoundOutput* output = options_.sounds;
  if (output == nullptr) {
    // The notification sounds on the machine's sound output; what keeps them silent is
    // said once, on the client's diagnostic output.
    own_sounds_ = std::make_unique<media::SoundClipPlayer>(
        [] { return media::CreateQtAudioSink(); },
        [](std::string_view line) { std::fprintf(stderr, "lumobin: %.*s\n", static_cast<int>(line.size()), line.data()); });
    output = own_sounds_.get();
  }
  sounds_ = std::make_unique<SoundNotifier>(options_.clock, options_.shipped_folder, output);
  ViewManager::Deps view_deps;
  view_deps.windows = options_.windows;
  view_deps.context = options_.context;
  view_deps.shell = shell_.get();
  view_deps.host = messaging_host_.get();
  view_deps.player_views = PlayerViews();
  view_deps.sounds = sounds_.get();
  view_deps.sleep = options_.sleep;
  view_deps.copy_data_folder = options_.rendezvous_folder;
  view_ = std::make_unique<ViewManager>(std::move(view_deps));
}

int ClientApp::Run() { return ui_ != nullptr ? ui_->RunMessageLoop() : 1; }

}  // namespace miravo
