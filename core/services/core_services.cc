/*
 * Builds the core services from one Options value and takes them down in a fixed order. Client,
 * clock service and default conference manager share one SessionFiles, either the caller's or a
 * store the aggregate creates while its members are being initialised. Attaching to the bus is a
 * separate, later step.
 */
#include "core/services/core_services.h"

#include <utility>

#include "core/services/conference_manager.h"
#include "core/services/local_store_files.h"

namespace miravo {

namespace {

// Fills `owned` only when `given` is null; the returned pointer is borrowed in both cases.
SessionFiles* FilesOrOwned(SessionFiles* given, std::unique_ptr<SessionFiles>* owned) {
  if (given != nullptr) return given;
  *owned = std::make_unique<LocalStoreFiles>();
  return owned->get();
}

MainServerClient::Deps ClientDeps(CoreServices::Options& options, SessionFiles* files) {
  MainServerClient::Deps deps;
  deps.clock = options.clock;
  deps.context = options.context;
  deps.files = files;
  deps.windows = options.windows;
  // Moving empties these two callbacks in the caller's options, so later initialisers must not
  // read them.
  deps.make_transport = std::move(options.make_transport);
  deps.local_macs = std::move(options.local_macs);
  return deps;
}

ClockService::Deps ClockDeps(const CoreServices::Options& options, SessionFiles* files) {
  ClockService::Deps deps;
  deps.clock = options.clock;
  deps.context = options.context;
  deps.files = files;
  deps.start_thread = options.start_clock_thread;
  return deps;
}

// Creates nothing: with no caller's files it returns null unless FilesOrOwned has already filled
// `owned`.
SessionFiles* FilesOf(const CoreServices::Options& options, const std::unique_ptr<SessionFiles>& owned) {
  return options.files != nullptr ? options.files : owned.get();
}

std::unique_ptr<BusClient> MakeConferenceManager(const CoreServices::Options& options, SessionFiles* files) {
  ConferenceManager::Deps deps;
  deps.clock = options.clock;
  deps.context = options.context;
  deps.files = files;
  return std::make_unique<ConferenceManager>(std::move(deps));
}

}  // namespace

// Members initialise in declaration order, and this relies on it. With options.files null,
// owned_files_ starts empty, client_'s initialiser puts the store in it, and clock_ and
// conferences_ then pick up that same pointer. Declaring either before client_ would hand it null;
// declaring owned_files_ after client_ would reset the store.
CoreServices::CoreServices(Options options)
    : owned_files_(),
      client_(ClientDeps(options, FilesOrOwned(options.files, &owned_files_))),
      clock_(ClockDeps(options, options.files != nullptr ? options.files : owned_files_.get())),
      conferences_(options.make_conference_manager ? options.make_conference_manager()
                                                   : MakeConferenceManager(options, FilesOf(options, owned_files_))) {}

CoreServices::~CoreServices() {
  // No tick and no received message may reach a member being destroyed: the clock thread
  // ends and the directory client's deliveries stop before the first member goes.
  clock_.Stop();
  client_.StopReceiving();
  // Done here because the base destructor runs only after all members are gone.
  Detach();
  conferences_.reset();
  // The value table, the clock service and the client follow as members, in that order.
}

void CoreServices::AttachMembers() {
  ComponentBus* bus = Bus();
  client_.AttachTo(bus);
  clock_.AttachTo(bus);
  values_.AttachTo(bus);
  if (conferences_ != nullptr) conferences_->AttachTo(bus);
}

}  // namespace miravo
