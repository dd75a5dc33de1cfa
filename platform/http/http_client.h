// A small HTTP client on libcurl for the updater: one connection to one server, reused for
// every request, GET only.
//
// What it promises:
//   - redirects are never followed: a 3xx answer is handed over like any other status;
//   - only http and https are spoken (also after a redirect, which is not followed anyway);
//   - the connect time-out counts seconds; a transfer slower than `low_speed_limit` bytes/s
//     for `low_speed_time` seconds is aborted, so a stalled server cannot hang the caller;
//   - the body arrives as it was sent (no content decoding), so its length can be checked
//     against "Content-Length".
//
//   HttpClient::Create("http://host:port")
//        │ Get("/update.ini", sink)  ── sink.on_head(status, length)  once, before the body
//        │                           ── sink.on_data(bytes)          per piece
//        │                           ── sink.on_progress(got, total) now and then
//        │ Get("/a.dll", sink)       (same connection when the server keeps it open)
//
// Any callback answering false aborts the transfer (HttpResult::kAborted).
//
// Threading: one thread at a time per client (the calls block); callbacks run on the
// calling thread inside Get.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace miravo {

struct HttpOptions {
  // Seconds to wait for the connection to be set up.
  long connect_timeout_s = 5;
  // A transfer slower than this many bytes per second ...
  long low_speed_limit = 1;
  // ... for this many seconds is aborted.
  long low_speed_time_s = 30;
};

struct HttpHead {
  int status = 0;
  std::optional<uint64_t> content_length;  // absent when the answer has none
};

struct HttpSink {
  std::function<bool(const HttpHead&)> on_head;
  std::function<bool(std::string_view)> on_data;
  // Bytes received so far and the expected total (0 when unknown).
  std::function<bool(uint64_t, uint64_t)> on_progress;
};

enum class HttpResult {
  kOk,         // an answer arrived whole (whatever its status)
  kConnect,    // no connection: refused, unresolved or timed out while connecting
  kTransfer,   // the connection broke, stalled or the answer was malformed
  kAborted,    // a sink callback answered false
};

class HttpClient {
 public:
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // `origin` is "http://host[:port]" or "https://host[:port]". Null when libcurl cannot be
  // set up or the scheme is another one.
  static std::unique_ptr<HttpClient> Create(const std::string& origin, const HttpOptions& options = {});

  // GET origin + `path` (`path` begins with '/'). `head`, when given, receives the status
  // and length of the answer. `error`, when given, receives libcurl's text on failure.
  [[nodiscard]] HttpResult Get(const std::string& path, const HttpSink& sink, HttpHead* head = nullptr,
                               std::string* error = nullptr);

 private:
  HttpClient(void* curl, std::string origin) : curl_(curl), origin_(std::move(origin)) {}
  void* curl_;  // CURL*
  std::string origin_;
};

// Splits "scheme://host[:port]/path" for http and https: `origin` gets "scheme://host:port"
// (port 80 or 443 when none is given), `path` gets the rest ("/" when empty). The scheme is
// compared without case. User information, fragments, blanks and control characters are
// refused. False leaves the outputs unchanged.
[[nodiscard]] bool SplitHttpUrl(std::string_view url, std::string* origin, std::string* path);

// A request path with every byte that may not stand in a URL (blanks, controls, non-ASCII,
// '"', '<', '>', '^', '`', '{', '|', '}', '%' not followed by two hex digits) percent-encoded;
// a backslash becomes '/'.
std::string EscapeUrlPath(std::string_view path);

}  // namespace miravo
