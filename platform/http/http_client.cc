/*
 * Fetches paths from one http or https origin over a reused libcurl handle and streams each answer
 * to the caller's sink. Create checks the origin and sets the options that hold for every request;
 * Get adds the URL and a Transfer on its own stack, which curl hands back to the callbacks. The
 * head goes to the sink before any body bytes, and a sink callback that returns false ends the
 * request as kAborted. Calls to Get on one client share the handle, so they must not overlap.
 */
#include "platform/http/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

namespace miravo {

namespace {

// The state of one Get, reached by the callbacks through curl's user pointers. The aborted flag
// records that the sink said no, because curl reports a refused write with the same code as other
// write errors.
struct Transfer {
  const HttpSink* sink = nullptr;
  CURL* curl = nullptr;
  HttpHead head;
  bool head_sent = false;
  bool aborted = false;
};

// Offers the head to the sink at most once: the flag is set before on_head runs, and later calls
// return true at once.
bool SendHead(Transfer* t) {
  if (t->head_sent) return true;
  t->head_sent = true;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  t->head.status = static_cast<int>(status);
  // Curl reports -1 for an unknown length, and content_length then keeps its initial state.
  curl_off_t length = -1;
  if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    t->head.content_length = static_cast<uint64_t>(length);
  }
  if (t->sink->on_head && !t->sink->on_head(t->head)) {
    t->aborted = true;
    return false;
  }
  return true;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (!SendHead(t)) return CURL_WRITEFUNC_ERROR;
  if (t->sink->on_data && !t->sink->on_data(std::string_view(data, bytes))) {
    t->aborted = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

// Curl also calls this while no bytes arrive, so a sink can cancel a stalled transfer. An unknown
// total is passed on as 0.
int OnProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->sink->on_progress &&
      !t->sink->on_progress(static_cast<uint64_t>(now), total > 0 ? static_cast<uint64_t>(total) : 0)) {
    t->aborted = true;
    return 1;
  }
  return 0;
}

bool GlobalInit() {
  // Runs once per process, even with several threads in Create. A failure is kept too, so each
  // later Create returns null.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// The cast matters because isxdigit is undefined for negative char values.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

std::unique_ptr<HttpClient> HttpClient::Create(const std::string& origin, const HttpOptions& options) {
  std::string split_origin, path;
  // The added slash must come back as the whole path, so an origin that carries a path, a query or
  // its own trailing slash is refused.
  if (!SplitHttpUrl(origin + "/", &split_origin, &path) || path != "/") return nullptr;
  if (!GlobalInit()) return nullptr;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return nullptr;
  // Redirects are not followed, so a 302 reaches the sink like any other status. NOSIGNAL stops
  // curl from using signals for timeouts, which threaded programs need. OnProgress is called only
  // because NOPROGRESS is 0.
  bool ok = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_limit) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.low_speed_time_s) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnWrite) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  if (!ok) {
    curl_easy_cleanup(curl);
    return nullptr;
  }
  return std::unique_ptr<HttpClient>(new HttpClient(curl, split_origin));
}

// An HTTP error status is not a failure here: a 404 gives kOk with the status in the head.
HttpResult HttpClient::Get(const std::string& path, const HttpSink& sink, HttpHead* head, std::string* error) {
  CURL* curl = static_cast<CURL*>(curl_);
  Transfer t;
  t.sink = &sink;
  t.curl = curl;
  char message[CURL_ERROR_SIZE] = {};
  const std::string url = origin_ + EscapeUrlPath(path.empty() || path[0] != '/' ? "/" + path : path);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  CURLcode code = curl_easy_perform(curl);
  // The buffer lives on this stack frame and the handle outlives it, so curl must let go of it
  // before Get returns.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  HttpResult result = HttpResult::kOk;
  if (code == CURLE_OK) {
    // An answer without a body never reached the write callback.
    if (!SendHead(&t)) result = HttpResult::kAborted;
  } else if (t.aborted || code == CURLE_ABORTED_BY_CALLBACK) {
    result = HttpResult::kAborted;
  } else {
    curl_off_t connected_us = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected_us);
    // A timeout counts as kConnect only if curl recorded no connect time; otherwise it is
    // kTransfer.
    const bool no_connection = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                               code == CURLE_COULDNT_RESOLVE_PROXY ||
                               (code == CURLE_OPERATION_TIMEDOUT && connected_us == 0);
    result = no_connection ? HttpResult::kConnect : HttpResult::kTransfer;
  }
  // The head is also filled in for a request that failed or was aborted after the head was read.
  if (head != nullptr && t.head_sent) *head = t.head;
  if (error != nullptr && result != HttpResult::kOk) {
    *error = message[0] != '\0' ? std::string(message) : std::string(curl_easy_strerror(code));
  }
  return result;
}

// Splits a URL into a normalized origin, with lowercase scheme and explicit port, and a path that
// defaults to "/". The outputs are written only on success. Host h with scheme HTTP and no port
// gives port 80; https gives 443.
bool SplitHttpUrl(std::string_view url, std::string* origin, std::string* path) {
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 3);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view object = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  if (object.find('#') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::string_view port_text;
  // A bracketed IPv6 host contains colons itself, so its port is looked for only after the closing
  // bracket. Without brackets the first colon splits, and an address such as fe80::1 fails on the
  // port text ":1".
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port_text = after.substr(1);
      if (port_text.empty()) return false;
    }
  } else if (const size_t c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port_text = authority.substr(c + 1);
    if (port_text.empty()) return false;
  }
  if (host.empty() || host == "[]") return false;
  for (char c : host) {
    if (c == '/' || c == '\\' || c == '?' || c == '%') return false;
  }
  unsigned port = scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
    if (port_text.size() > 5) return false;
    port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return false;
  }
  *origin = scheme + "://" + std::string(host) + ":" + std::to_string(port);
  *path = std::string(object);
  return true;
}

// Leaves existing escapes alone, so "a b%20c%" becomes "a%20b%20c%25": the space and the lone
// percent sign are escaped, the valid %20 is kept. Backslashes become slashes.
std::string EscapeUrlPath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    const auto u = static_cast<unsigned char>(path[i]);
    if (u == '\\') {
      out += '/';
      continue;
    }
    const bool escape = u <= 0x20 || u >= 0x7f || u == '"' || u == '<' || u == '>' || u == '^' || u == '`' ||
                        u == '{' || u == '|' || u == '}' ||
                        (u == '%' && !(i + 2 < path.size() && IsHex(path[i + 1]) && IsHex(path[i + 2])));
    if (escape) {
      out += '%';
      // The high four bits give the first digit and the low four the second: byte 0x7C becomes
      // %7C.
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += static_cast<char>(u);
    }
  }
  return out;
}

}  // namespace miravo
