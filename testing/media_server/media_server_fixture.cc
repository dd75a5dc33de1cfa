/*
 * Wires the media server to the fake socket object and tears them down server first, because the
 * server reaches that object through a callback.
 */
#include "testing/media_server/media_server_fixture.h"

namespace miravo {

MediaServerFixture::MediaServerFixture() : ctx_(&clock_, &output_), cm_(&ctx_) {
  cm_.AttachTo(&bus_);
  server_ = std::make_unique<MediaServer>(&bus_, &ctx_, [this] { return tcp_; });
}

MediaServerFixture::~MediaServerFixture() {
  server_.reset();
  delete tcp_;
}

void MediaServerFixture::Receive(ZqSocket socket, const std::string& bytes) {
  server_->OnReceive(socket, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
}

std::vector<std::string> MediaServerFixture::TakeSends(ZqSocket socket) {
  std::vector<std::string> sends = std::move(tcp_->sends[socket]);
  // Drops the moved-from entry, so the next take holds only later sends.
  tcp_->sends.erase(socket);
  return sends;
}

}  // namespace miravo
