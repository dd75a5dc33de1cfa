// StreamEngine: one whole streaming engine. It is the engine's component bus and owns the
// six components that attach to it (peer transport, self-address store, server session,
// node link manager, channel manager, local media server), the context they share, the
// tracking server's address and the local stream port. The streaming control turns its
// method calls into the five operations below, each answering a result word.
//
//   construction : context, components (the session starts the engine clock)
//   Init         : log opened, components attached, media server started on 9906
//   SetServer    : host resolved and stored           -> SUCCESS | FAIL_ARG
//   Run          : transport opened, new node id, log-in -> SUCCESS | FAIL_INITNET_SERVER
//   SelectChannel: channel handed to the session (it waits for the registration)
//   Stop         : log-off, status words cleared
//   Uninit       : media server stopped FIRST, Stop, components detached, log closed
//   destruction  : transport threads and engine clock stopped before anything else goes
//
// The media server is a layer above the engine: it comes from an injected factory (a
// null factory leaves the engine without one; Run then logs port 0).
//
// Several engines may run in one process (tests, benchmarks): each has its own context,
// so one engine's Stop never touches another's status words. Only an engine whose
// options say so opens and closes the process's engine log.
//
// Threading: the host's thread calls every operation, one at a time (never concurrently
// with each other). The components run their own threads and guard themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/bus/component_bus.h"
#include "engine/api/media_server_api.h"
#include "engine/net/engine_context.h"

namespace miravo {

class ChannelManager;
class DatagramLoss;
class NodeLinkManager;
class PacketFileIo;
class PeerTransport;
class SelfAddressStore;
class ServerSession;

// Result words of the engine's operations.
inline constexpr const char* kResultSuccess = "SUCCESS";
inline constexpr const char* kResultFailure = "FAILURE";  // answered by no operation
inline constexpr const char* kResultFailArg = "FAIL_ARG";
inline constexpr const char* kResultFailInitNetServer = "FAIL_INITNET_SERVER";
inline constexpr const char* kResultFailInitNetPublisher = "FAIL_INITNET_PUBLISHER";  // answered by none

// The stream port the engine asks of its media server and whether it may search above it.
inline constexpr uint16_t kEngineMediaPort = 9906;

// The media server a factory makes for an engine: the bus participant (owned by the
// engine) and its MediaServerApi (borrowed from the same object).
struct MediaServerParts {
  std::unique_ptr<BusClient> client;
  MediaServerApi* api = nullptr;
};
// Called once, in the engine's constructor, with the engine's bus and context (both
// outlive the media server).
using MediaServerFactory = std::function<MediaServerParts(ComponentBus* bus, EngineContext* ctx)>;

struct StreamEngineOptions {
  // Clock of the context; null: the system clock. Borrowed for the engine's life.
  Clock* clock = nullptr;
  // Where log lines go; null: the process's engine log. Borrowed for the engine's life.
  EngineOutput* output = nullptr;
  // False: the engine clock thread is not started (tests tick by hand through Session()).
  bool start_clock = true;
  // False: the transport's send and receive threads are not started (a simulation drives
  // them through Transport(): SendNext, ReceivePass).
  bool start_transport_threads = true;
  // True: Init opens the process's engine log and Uninit closes it. Exactly one engine
  // of a process (the control's owner) should do this.
  bool own_log = true;
  // The local stream port asked of the media server, and whether it may move to a
  // following free port (0: any free port, for tests).
  uint16_t media_port = kEngineMediaPort;
  uint8_t search_port = 1;
  // Local address the transport's socket binds to (dotted text); empty: any.
  std::string bind_address;
  // Datagrams the transport loses on purpose (tests and benchmarks only); null: none.
  // Borrowed for the engine's life.
  DatagramLoss* datagram_loss = nullptr;
  // This node's local addresses as advertised to the tracking server; empty: read the
  // machine's (engine form, see EngineContext).
  std::vector<uint32_t> local_addresses;
  // The packet store's file operations and temporary folder (null / empty: defaults).
  PacketFileIo* file_io = nullptr;
  std::string temp_folder;
  MediaServerFactory media_server_factory;
};

class StreamEngine : public ComponentBus {
 public:
  explicit StreamEngine(StreamEngineOptions options = {});
  // Uninit when still initialised, then the transport's threads and the engine clock
  // stop before the components go.
  ~StreamEngine() override;
  StreamEngine(const StreamEngine&) = delete;
  StreamEngine& operator=(const StreamEngine&) = delete;

  // Opens the log (when the engine owns it) under `install_dir`, attaches the components
  // and starts the media server. A second call does nothing.
  void Init(const std::string& install_dir);
  // Stops the media server, logs off, detaches the components and closes the log (when
  // this engine opened it). Nothing when Init never ran.
  void Uninit();

  // Result words above.
  std::string SetServer(std::string_view host, uint16_t port);
  std::string Run();
  std::string Stop();
  std::string SelectChannel(std::string_view channel);
  // Whether an online session already talks to host:port.
  bool IsSameServer(std::string_view host, uint16_t port);
  // The process's engine log file (empty before the first log was opened).
  std::string LogFileName() const;

  // The stored server (engine address form; 0 = none) and the media server's port.
  uint32_t server_address() const { return server_address_; }
  uint16_t server_port() const { return server_port_; }
  uint16_t MediaPort();
  bool initialised() const { return initialised_; }

  // For tests and the control.
  EngineContext& context() { return ctx_; }
  ServerSession& Session() { return *session_; }
  ChannelManager& Channels() { return *channels_; }
  PeerTransport& Transport() { return *transport_; }

 private:
  const StreamEngineOptions options_;
  EngineContext ctx_;
  // Constructed in this order (the session starts the clock); destroyed so that every
  // thread has stopped before a component it could reach goes (see the destructor).
  std::unique_ptr<PeerTransport> transport_;
  std::unique_ptr<SelfAddressStore> address_store_;
  std::unique_ptr<ServerSession> session_;
  std::unique_ptr<NodeLinkManager> links_;
  std::unique_ptr<ChannelManager> channels_;
  MediaServerParts media_;

  uint32_t server_address_ = 0;
  uint16_t server_port_ = 0;
  bool initialised_ = false;
  bool log_opened_ = false;
};

}  // namespace miravo
