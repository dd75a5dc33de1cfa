// A loopback HTTP/1.1 server for tests: serves given paths with given status, headers and
// bodies, keeps connections alive, and records every request with the connection it came
// on. A route can stall (send part of its body, then nothing until the connection closes)
// or redirect (any status with a "Location" header). Replies are written byte by byte from
// the route's fields, never with a codec under test.
//
//   client ──GET /x HTTP/1.1──▶ fixture ── route "/x" ──▶ "HTTP/1.1 <status> <reason>\r\n"
//                                                          "Content-Length: <n>\r\n" (unless
//                                                          the route leaves it out)
//                                                          route headers, "\r\n", body
//
// A request is recorded (and answered) once its body, Content-Length bytes, has arrived.
// Paths without a route get 404 with an empty body. Listens on 127.0.0.1 with a port the
// system picks; `port()` tells it.
//
// Threading: one server thread, started by Start and stopped (flag + wake-up, joined) by
// Stop or the destructor. Routes may be set and requests read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace miravo::testing {

struct HttpFixtureRoute {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;  // written in this order
  std::string body;
  // Written as "Content-Length: <body size>" unless false (then the connection closes
  // after the body, which is how the end shows).
  bool content_length = true;
  // When set, only this many body bytes are sent; the connection then stays open and
  // silent until the client closes it.
  std::optional<size_t> stall_after;
};

struct HttpFixtureRequest {
  std::string method;
  std::string path;  // the request target as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;    // Content-Length bytes after the head
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...
};

class HttpFixture {
 public:
  HttpFixture() = default;
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  // Binds 127.0.0.1:0 and starts the server thread. False when the socket fails.
  [[nodiscard]] bool Start();
  void Stop();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path) const;

  void Set(const std::string& path, HttpFixtureRoute route);
  // 200 with the body.
  void SetBody(const std::string& path, std::string body);
  void Remove(const std::string& path);

  std::vector<HttpFixtureRequest> Requests() const;
  // The request paths in order.
  std::vector<std::string> RequestPaths() const;
  int ConnectionCount() const;

 private:
  struct Connection;
  void Run();
  void Serve(Connection* c);

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: written by Stop
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  mutable Mutex mu_;
  std::map<std::string, HttpFixtureRoute> routes_ GUARDED_BY(mu_);
  std::vector<HttpFixtureRequest> requests_ GUARDED_BY(mu_);
  int connections_ GUARDED_BY(mu_) = 0;
};

}  // namespace miravo::testing
