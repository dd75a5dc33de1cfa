/*
 * Runs a small HTTP server on one thread that waits in poll for a wake-up, new clients and client
 * data. Received bytes collect in a connection's `in`; Serve turns complete requests into replies
 * in `out`, and Run sends them as the socket accepts them. Connections belong to the server thread
 * alone, while routes, recorded requests and the connection count are shared with the test's
 * threads under mu_. The descriptors are opened before the thread starts and closed after it is
 * joined, so the loop uses them without a lock.
 */
#include "testing/http_fixture/http_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace miravo::testing {

struct HttpFixture::Connection {
  int fd = -1;
  int id = 0;
  // Bytes received but not yet taken as a request; it may hold part of one request or several at
  // once.
  std::string in;
  std::string out;
  bool stalled = false;     // sent what it may; waits for the client to close
  bool close_after = false; // closes once `out` is written
};

// Joins the thread before the members it uses are destroyed.
HttpFixture::~HttpFixture() { Stop(); }

bool HttpFixture::Start() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  // Port 0 lets the system choose, so getsockname must read the real port back after bind.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

// May be called again: a joined thread is no longer joinable and the descriptors are -1, so a
// second call does nothing.
void HttpFixture::Stop() {
  if (thread_.joinable()) {
    stop_ = true;
    uint64_t one = 1;
    // poll waits without a timeout, so the flag alone would not end an idle loop; the write makes
    // wake_fd_ readable.
    ssize_t ignored = write(wake_fd_, &one, sizeof(one));
    (void)ignored;
    thread_.join();
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

std::string HttpFixture::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpFixture::Set(const std::string& path, HttpFixtureRoute route) {
  MutexLock lock(&mu_);
  // Replaces an earlier route for the path. Replies already built keep the old one, because Serve
  // copies the route.
  routes_[path] = std::move(route);
}

void HttpFixture::SetBody(const std::string& path, std::string body) {
  HttpFixtureRoute route;
  route.body = std::move(body);
  Set(path, std::move(route));
}

void HttpFixture::Remove(const std::string& path) {
  MutexLock lock(&mu_);
  routes_.erase(path);
}

std::vector<HttpFixtureRequest> HttpFixture::Requests() const {
  MutexLock lock(&mu_);
  return requests_;
}

std::vector<std::string> HttpFixture::RequestPaths() const {
  std::vector<std::string> paths;
  // Requests returns a copy, so this loop runs without holding mu_.
  for (const auto& r : Requests()) paths.push_back(r.path);
  return paths;
}

int HttpFixture::ConnectionCount() const {
  MutexLock lock(&mu_);
  return connections_;
}

void HttpFixture::Run() {
  std::vector<std::unique_ptr<Connection>> conns;
  while (!stop_) {
    std::vector<pollfd> fds;
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (auto& c : conns) {
      short events = POLLIN;
      // Asks for writability only while output is pending; an idle socket is nearly always
      // writable and would keep poll returning at once.
      if (!c->out.empty()) events |= POLLOUT;
      fds.push_back({c->fd, events, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        {
          MutexLock lock(&mu_);
          c->id = ++connections_;
        }
        // The new connection has no entry in this round's fds. The loop below runs over fds, so it
        // is first looked at after the next poll.
        conns.push_back(std::move(c));
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      Connection* c = conns[i - 2].get();
      bool drop = false;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        // One read per round is enough, since poll reports the socket again while unread bytes
        // remain.
        ssize_t n = recv(c->fd, buf, sizeof(buf), 0);
        if (n > 0) {
          // A stalled connection is still read, with its bytes thrown away, so that the client's
          // close is noticed.
          if (!c->stalled) {
            c->in.append(buf, static_cast<size_t>(n));
            Serve(c);
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          drop = true;
        }
      }
      if (!drop && !c->out.empty()) {
        // Tried at once, without waiting for POLLOUT. A partial send keeps the rest in `out` for a
        // later round, and MSG_NOSIGNAL turns a broken connection into an error instead of
        // SIGPIPE.
        ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
        if (n > 0) {
          c->out.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          drop = true;
        }
      }
      if (!drop && c->out.empty() && c->close_after) drop = true;
      if (drop) {
        close(c->fd);
        // Only marked here: erasing now would shift conns against fds, where entry i belongs to
        // connection i - 2.
        c->fd = -1;
      }
    }
    std::erase_if(conns, [](const std::unique_ptr<Connection>& c) { return c->fd < 0; });
  }
  for (auto& c : conns) close(c->fd);
}

namespace {

std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

// Takes as many complete requests from `in` as it holds, so pipelined requests are answered in
// order. An incomplete one leaves `in` untouched and is parsed again from its start when more
// bytes arrive.
void HttpFixture::Serve(Connection* c) {
  while (!c->stalled && !c->close_after) {
    size_t end = c->in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    std::string head = c->in.substr(0, end);

    HttpFixtureRequest req;
    req.connection = c->id;
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.rfind(' ');
    // Needs two separate spaces: "GET /x" has only one, so both searches find the same position
    // and the reply is 400. Such a request is not recorded.
    if (sp1 == std::string::npos || sp2 == sp1) {
      c->out += "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      c->close_after = true;
      return;
    }
    req.method = first.substr(0, sp1);
    req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // Stays 0 without a Content-Length header, so the request ends at its blank line.
    size_t request_body = 0;
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::string value = Trim(line.substr(colon + 1));
        if (strcasecmp(name.c_str(), "Content-Length") == 0) request_body = std::strtoul(value.c_str(), nullptr, 10);
        req.headers.emplace_back(name, value);
      }
      pos = next + 2;
    }
    // The request is taken once its whole body (Content-Length bytes) has arrived.
    if (c->in.size() - (end + 4) < request_body) return;
    req.body = c->in.substr(end + 4, request_body);
    c->in.erase(0, end + 4 + request_body);

    HttpFixtureRoute route;
    bool found = false;
    {
      MutexLock lock(&mu_);
      // Recorded before the reply is queued, so a test that has read the reply finds the request
      // in Requests.
      requests_.push_back(req);
      auto it = routes_.find(req.path);
      if (it != routes_.end()) {
        route = it->second;
        found = true;
      }
    }
    if (!found) {
      route.status = 404;
      route.reason = "Not Found";
    }
    std::string reply = "HTTP/1.1 " + std::to_string(route.status) + " " + route.reason + "\r\n";
    if (route.content_length) reply += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
    for (const auto& [name, value] : route.headers) reply += name + ": " + value + "\r\n";
    if (!route.content_length) reply += "Connection: close\r\n";
    reply += "\r\n";
    if (req.method != "HEAD") {
      // With a body of 10 bytes and stall_after 4, the header still announces 10 but 4 are sent. A
      // limit at or above the body size sends the whole body without stalling.
      if (route.stall_after && *route.stall_after < route.body.size()) {
        reply += route.body.substr(0, *route.stall_after);
        c->stalled = true;
      } else {
        reply += route.body;
      }
    }
    c->out += reply;
    // Without a length, only the close tells the client where the body ends, so no further request
    // is served here.
    if (!route.content_length) c->close_after = true;
  }
}

}  // namespace miravo::testing
