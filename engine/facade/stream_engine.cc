/*
 * Builds the engine's components around one shared context, attaches them to the engine as their
 * bus, and drives them through a few operations that answer result words. Init has to come before
 * Run, because Run looks the transport up on the bus; SetServer has to come before Run too,
 * because it stores the address that Run opens. Status words in the context tell later calls
 * whether a session is online.
 */
#include "engine/facade/stream_engine.h"

#include <initializer_list>
#include <utility>

#include "engine/api/engine_ids.h"
#include "engine/channel/channel_manager.h"
#include "engine/log/engine_log.h"
#include "engine/api/id16.h"
#include "engine/net/node_link_manager.h"
#include "engine/net/peer_transport.h"
#include "engine/net/self_address_store.h"
#include "engine/net/server_session.h"
#include "platform/net/zq_net.h"

namespace miravo {

// The context is built from the member, not the parameter, which has already been moved from. This
// relies on options_ being declared before ctx_.
StreamEngine::StreamEngine(StreamEngineOptions options)
    : options_(std::move(options)), ctx_(options_.clock, options_.output) {
  if (!options_.local_addresses.empty()) ctx_.SetLocalAddresses(options_.local_addresses);
  PeerTransportOptions transport_options;
  transport_options.bind_address = options_.bind_address;
  transport_options.loss = options_.datagram_loss;
  transport_options.start_threads = options_.start_transport_threads;
  transport_ = std::make_unique<PeerTransport>(&ctx_, transport_options);
  address_store_ = std::make_unique<SelfAddressStore>();
  session_ = std::make_unique<ServerSession>(&ctx_, ServerSessionOptions{.start_clock = options_.start_clock});
  links_ = std::make_unique<NodeLinkManager>(&ctx_);
  channels_ = std::make_unique<ChannelManager>(&ctx_, options_.file_io, options_.temp_folder);
  if (options_.media_server_factory) {
    media_ = options_.media_server_factory(this, &ctx_);
    // A media server may attach itself when it is made; it joins the bus at Init, last.
    if (media_.client != nullptr) media_.client->Detach();
  }
}

StreamEngine::~StreamEngine() {
  Uninit();
  // Threads first: a datagram handler or a tick still running must not reach a
  // component that is being destroyed.
  transport_.reset();
  session_.reset();
  media_.client.reset();
  // The api pointer is borrowed from the client object just destroyed, so it is cleared with it.
  media_.api = nullptr;
  channels_.reset();
  links_.reset();
  address_store_.reset();
}

void StreamEngine::Init(const std::string& install_dir) {
  if (initialised_) return;
  initialised_ = true;
  if (options_.own_log) {
    EngineLog::Init(install_dir);
    log_opened_ = true;
  }
  ctx_.Printf("Ctrl Init...");
  // The media client is attached last and is null when no factory was given, hence the null test
  // in the loop.
  for (BusClient* c : std::initializer_list<BusClient*>{transport_.get(), session_.get(), address_store_.get(),
                                                        links_.get(), channels_.get(), media_.client.get()}) {
    if (c != nullptr) c->AttachTo(this);
  }
  // A port that cannot be had shows in the log and in the port Run logs.
  if (media_.api != nullptr && !media_.api->Start(options_.media_port, options_.search_port)) {
    ctx_.Printf("Local Stream Port Failed:%d", options_.media_port);
  }
}

void StreamEngine::Uninit() {
  if (!initialised_) return;
  initialised_ = false;
  // The media server stops first: its players must not read a channel that is going.
  if (media_.api != nullptr) media_.api->Stop();
  (void)Stop();
  for (BusClient* c : std::initializer_list<BusClient*>{media_.client.get(), transport_.get(), session_.get(),
                                                        address_store_.get(), links_.get(), channels_.get()}) {
    if (c != nullptr) c->Detach();
  }
  // Printed before the log is closed, so that the line can still reach it.
  ctx_.Printf("Ctrl Uninit...");
  // Tests what Init really opened, so an engine with own_log false leaves the process's log alone.
  if (log_opened_) {
    EngineLog::Close();
    log_opened_ = false;
  }
}

std::string StreamEngine::SetServer(std::string_view host, uint16_t port) {
  if (host.empty() || port == 0) return kResultFailArg;
  const std::string text(host);
  // The lookup takes a C string and a string_view need not end in a zero, hence the copy above. A
  // failed lookup leaves the stored address at 0, meaning no server; an empty host or port 0
  // returns earlier and keeps the old one.
  server_address_ = ZqDns2UL(text.c_str());
  if (server_address_ == 0) return kResultFailArg;
  server_port_ = port;
  return kResultSuccess;
}

std::string StreamEngine::Run() {
  // Found on the bus: an engine whose components never attached has no transport.
  void* found = nullptr;
  const InterfaceId id = kPeerTransportId;
  if (!ComponentBus::Query(&id, &found) || found == nullptr) return kResultFailInitNetServer;
  // A cast from void* adjusts nothing, so the transport must answer this id with a pointer to
  // exactly PeerTransportApi.
  auto* transport = static_cast<PeerTransportApi*>(found);
  if (!transport->Open(server_address_, server_port_)) return kResultFailInitNetServer;
  // Each Run that opens the transport gets a new node id, set before the log-in starts; a failed
  // open keeps the old id.
  ctx_.SetLocalNodeId(Id16::New(ctx_.clock()));
  ctx_.Printf("Client ID:%s", ctx_.LocalNodeId().ToString().c_str());
  ctx_.Printf("Temp Server ID:%s", ctx_.TempServerId().ToString().c_str());
  ctx_.Printf("Server IP:%s,Port:%d", ZqUL2A(server_address_).c_str(), server_port_);
  ctx_.Printf("Local Stream Port:%d", MediaPort());
  session_->Login();
  return kResultSuccess;
}

std::string StreamEngine::Stop() {
  // The stopping flag is raised before the log-off and wiped by the store of 0 below, so it is set
  // only while Stop is at work.
  ctx_.SessionFlags().fetch_or(kSessionStopping);
  if (initialised_) session_->Logoff(true);
  ctx_.SelfStatus().store(0);
  ctx_.SessionFlags().store(0);
  return kResultSuccess;
}

std::string StreamEngine::SelectChannel(std::string_view channel) {
  // SUCCESS does not mean the channel is playing: an engine that was not initialised answers it as
  // well, having done nothing.
  if (initialised_) session_->WaitSelectChannel(Id16::FromString(channel));
  return kResultSuccess;
}

bool StreamEngine::IsSameServer(std::string_view host, uint16_t port) {
  // Offline answers false before any name lookup. The comparison uses the transport's server
  // rather than server_address_, since SetServer may have stored another one that Run has not
  // opened yet.
  if (!ctx_.HasStatus(kStatusOnline)) return false;
  const std::string text(host);
  uint32_t addr = 0;
  uint16_t current_port = 0;
  transport_->GetServer(&addr, &current_port);
  return ZqDns2UL(text.c_str()) == addr && port == current_port;
}

std::string StreamEngine::LogFileName() const { return EngineLog::FileName(); }

uint16_t StreamEngine::MediaPort() {
  uint16_t port = 0;
  // Without a media server the port stays 0, and Run logs that value.
  if (media_.api != nullptr) media_.api->GetPort(&port);
  return port;
}

}  // namespace miravo
