// HTTP and RTSP messages of the local media server: reference-counted objects that the
// parser makes from a player's bytes and that the streaming code fills to write its
// replies. Headers other than "Pragma" are kept in name order (byte comparison); the
// "Pragma" values are kept in the order they were set and written last.
//
// Threading: a message is used under the media server's lock; only the reference count
// is atomic, so a reference may be dropped from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace miravo {

// wire format: do not renumber (logged and compared by the protocol code).
enum class HttpMessageKind : uint32_t {
  kHttpResponse = 0,
  kHttpRequest = 1,
  kRtspResponse = 2,
  kRtspRequest = 3,
};

// Method codes of requests. wire format: do not renumber.
inline constexpr uint32_t kMethodConnect = 0;
inline constexpr uint32_t kMethodDelete = 1;
inline constexpr uint32_t kMethodGet = 2;
inline constexpr uint32_t kMethodHead = 3;
inline constexpr uint32_t kMethodOpen = 4;
inline constexpr uint32_t kMethodOption = 5;
inline constexpr uint32_t kMethodPost = 6;
inline constexpr uint32_t kMethodPut = 7;
inline constexpr uint32_t kMethodTrace = 8;
inline constexpr uint32_t kMethodOther = 9;  // written back as "XXX"
inline constexpr uint32_t kMethodOptions = 10;
inline constexpr uint32_t kMethodDescribe = 11;
inline constexpr uint32_t kMethodAnnounce = 12;
inline constexpr uint32_t kMethodPlay = 13;
inline constexpr uint32_t kMethodSetup = 14;
inline constexpr uint32_t kMethodGetParameter = 15;
inline constexpr uint32_t kMethodSetParameter = 16;
inline constexpr uint32_t kMethodTeardown = 17;

inline constexpr uint64_t kUnknownLength = ~uint64_t{0};

class HttpMessage {
 public:
  HttpMessage(const HttpMessage&) = delete;
  HttpMessage& operator=(const HttpMessage&) = delete;

  void AddRef() { refs_.fetch_add(1); }
  // Drops one reference; deletes the message at 0. Answers the new count.
  uint32_t Release();

  virtual HttpMessageKind Kind() const = 0;
  bool IsRequest() const {
    return Kind() == HttpMessageKind::kHttpRequest || Kind() == HttpMessageKind::kRtspRequest;
  }

  // "Pragma" appends to the pragma list; any other name replaces headers[name]. Then
  // "Content-Length"/"Content-length" set the content length (a value that is not a
  // plain decimal number, a negative one above all, clears `content_length_valid`) and
  // "Content-Range" the three range fields.
  virtual void SetHeader(const std::string& name, const std::string& value);
  // The value, or an empty text when absent.
  std::string GetHeader(const std::string& name) const;

  // "Name: value\r\n" per header in name order, then "Pragma: value\r\n" per pragma.
  std::string HeaderText() const;
  // "HTTP/1.1 <code> <reason>\r\n" + headers + "\r\n".
  std::string ResponseText(std::string_view reason) const;
  // "<method> <url> HTTP/1.1\r\n" + headers + "\r\n".
  std::string RequestText() const;

  const std::map<std::string, std::string>& headers() const { return headers_; }
  const std::vector<std::string>& pragmas() const { return pragmas_; }

  uint64_t range_first = kUnknownLength;
  uint64_t range_last = kUnknownLength;
  uint64_t range_total = kUnknownLength;
  uint64_t content_length = 0;
  bool content_length_valid = true;
  uint32_t code = 0;
  std::string url;

 protected:
  HttpMessage() = default;
  virtual ~HttpMessage() = default;

 private:
  std::atomic<uint32_t> refs_{1};
  std::map<std::string, std::string> headers_;
  std::vector<std::string> pragmas_;
};

class HttpResponse final : public HttpMessage {
 public:
  HttpResponse() { content_length = kUnknownLength; }
  HttpMessageKind Kind() const override { return HttpMessageKind::kHttpResponse; }
};
class HttpRequest final : public HttpMessage {
 public:
  HttpMessageKind Kind() const override { return HttpMessageKind::kHttpRequest; }
};
class RtspResponse final : public HttpMessage {
 public:
  HttpMessageKind Kind() const override { return HttpMessageKind::kRtspResponse; }
};
class RtspRequest final : public HttpMessage {
 public:
  HttpMessageKind Kind() const override { return HttpMessageKind::kRtspRequest; }
};

// Holds one reference; copies add one. Null-safe.
class MessageRef {
 public:
  MessageRef() = default;
  // Adopts the reference `m` came with (a new message holds one).
  static MessageRef Adopt(HttpMessage* m) {
    MessageRef r;
    r.m_ = m;
    return r;
  }
  // Takes a new reference of a borrowed message.
  static MessageRef Share(HttpMessage* m) {
    if (m != nullptr) m->AddRef();
    return Adopt(m);
  }
  MessageRef(const MessageRef& o) : m_(o.m_) {
    if (m_ != nullptr) m_->AddRef();
  }
  MessageRef(MessageRef&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
  MessageRef& operator=(MessageRef o) noexcept {
    std::swap(m_, o.m_);
    return *this;
  }
  ~MessageRef() { Reset(); }
  void Reset() {
    if (m_ != nullptr) m_->Release();
    m_ = nullptr;
  }
  HttpMessage* get() const { return m_; }
  HttpMessage* operator->() const { return m_; }
  explicit operator bool() const { return m_ != nullptr; }

 private:
  HttpMessage* m_ = nullptr;
};

// The request object for a method word (compared exactly): RTSP words give an
// RtspRequest with codes 10-17, every other word an HttpRequest with codes 0-9.
MessageRef CreateRequest(std::string_view word);
// The word of a method code ("XXX" for 9 and unknown codes).
const char* MethodWord(uint32_t code);

// " Www, DD Mon YYYY HH:MM:SS GMT" for calendar seconds (note the leading blank).
std::string HttpDate(int64_t now_seconds);

}  // namespace miravo
