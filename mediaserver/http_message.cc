/*
 * Implements message state and text for both directions of the media server's protocol. SetHeader
 * stores a header and at once derives the body length or the range numbers from it, so readers use
 * the fields without parsing text again. ResponseText and RequestText put a start line before the
 * shared HeaderText and close the head with an empty line. CreateRequest and MethodWord translate
 * between method words and codes through one table.
 */
#include "mediaserver/http_message.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace miravo {

uint32_t HttpMessage::Release() {
  // fetch_sub answers the old count, hence the - 1. The result stays in a local because the object
  // may be gone after the delete.
  const uint32_t left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

void HttpMessage::SetHeader(const std::string& name, const std::string& value) {
  if (name == "Pragma") {
    pragmas_.push_back(value);
    return;
  }
  headers_[name] = value;
  if (name == "Content-Length" || name == "Content-length") {
    // Digits only, optionally framed by blanks; no sign, at most 18 digits (no overflow).
    std::string_view v(value);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    uint64_t n = 0;
    // 18 digits give at most 999999999999999999, which fits in 64 bits. "12" reads as 12; "-1" or
    // an empty value clears the flag and leaves the length 0.
    bool ok = !v.empty() && v.size() <= 18;
    for (char c : v) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    content_length_valid = ok;
    content_length = ok ? n : 0;
  } else if (name == "Content-Range") {
    // Reset first, so a value that reads partly keeps no numbers of an earlier one: "bytes 5-"
    // sets the first field and leaves the other two unknown.
    range_first = range_last = range_total = kUnknownLength;
    const size_t at = value.find("bytes");
    // The numbers start after "bytes" and one separator; a value that ends before them
    // reads nothing.
    if (at != std::string::npos && at + 6 <= value.size()) {
      unsigned long long first = 0, last = 0, total = 0;
      const int n = std::sscanf(value.c_str() + at + 6, "%llu-%llu/%llu", &first, &last, &total);
      if (n >= 1) range_first = first;
      if (n >= 2) range_last = last;
      if (n >= 3) range_total = total;
    }
  }
}

std::string HttpMessage::GetHeader(const std::string& name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? std::string() : it->second;
}

std::string HttpMessage::HeaderText() const {
  std::string out;
  for (const auto& [name, value] : headers_) out += name + ": " + value + "\r\n";
  for (const std::string& p : pragmas_) out += "Pragma: " + p + "\r\n";
  return out;
}

std::string HttpMessage::ResponseText(std::string_view reason) const {
  std::string out = "HTTP/1.1 " + std::to_string(code) + " ";
  out += reason;
  out += "\r\n";
  out += HeaderText();
  out += "\r\n";
  return out;
}

std::string HttpMessage::RequestText() const {
  return std::string(MethodWord(code)) + " " + url + " HTTP/1.1\r\n" + HeaderText() + "\r\n";
}

namespace {

// The position of a word is its method code, so the order must match the kMethod constants.
constexpr const char* kMethodWords[] = {
    "CONNECT", "DELETE", "GET",   "HEAD",  "OPEN",          "OPTION",        "POST",     "PUT",  "TRACE",
    "XXX",     "OPTIONS", "DESCRIBE", "ANNOUNCE", "PLAY", "SETUP", "GET_PARAMETER", "SET_PARAMETER", "TEARDOWN",
};
constexpr uint32_t kMethodCount = sizeof(kMethodWords) / sizeof(kMethodWords[0]);

}  // namespace

const char* MethodWord(uint32_t code) { return code < kMethodCount ? kMethodWords[code] : "XXX"; }

MessageRef CreateRequest(std::string_view word) {
  uint32_t code = kMethodOther;
  for (uint32_t i = 0; i < kMethodCount; ++i) {
    if (i != kMethodOther && word == kMethodWords[i]) {
      code = i;
      break;
    }
  }
  HttpMessage* m = nullptr;
  // The code alone picks the class: "OPTION" is 5 and HTTP, "OPTIONS" is 10 and RTSP.
  if (code >= kMethodOptions) {
    m = new RtspRequest();
  } else {
    m = new HttpRequest();
  }
  m->code = code;
  return MessageRef::Adopt(m);
}

std::string HttpDate(int64_t now_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = static_cast<time_t>(now_seconds);
  struct tm tm_utc {};
  // An empty text tells the caller that the time has no calendar form.
  if (gmtime_r(&t, &tm_utc) == nullptr) return std::string();
  char buf[64];
  std::snprintf(buf, sizeof(buf), " %3s, %02d %3s %04d %02d:%02d:%02d GMT", kDays[tm_utc.tm_wday % 7],
                tm_utc.tm_mday, kMonths[tm_utc.tm_mon % 12], tm_utc.tm_year + 1900, tm_utc.tm_hour, tm_utc.tm_min,
                tm_utc.tm_sec);
  return buf;
}

}  // namespace miravo
