/*
 * Turns a RealMedia server's RTSP session into a byte stream laid out like a RealMedia file.
 * Connect yields a session once a socket works and the server shows a RealChallenge1 header; Play
 * must succeed next, because it sets up the streams and queues the file head in pending_. Read
 * then serves pending_ and, when that runs dry, refills it with one converted RDT frame at a time.
 * The socket is non-blocking: SendAll and ReadBytes do its transfers and fall back on Wait, which
 * polls in short slices so that the interrupt callback gets its turn. Once ended_ or interrupted_
 * is set it stays set, and Read reports it after the queued bytes are used up.
 */
#include "platform/media/real_session.h"

#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/byte_order.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/base64.h>
#include <libavutil/error.h>
}

namespace miravo::media {

namespace {

constexpr uint16_t kControlFirst = 0xFF00;  // RDT sequence numbers from here mark control packets
constexpr uint8_t kLengthIncluded = 0x80;
constexpr uint8_t kNeedReliable = 0x40;
constexpr uint32_t kWaitSliceMs = 50;       // how often a wait looks at the interrupt
// ReadReply applies this limit to the body of every reply, not just to the one that carries the
// SDP.
constexpr size_t kMaxSdpBytes = 64 * 1024;  // a description larger than this is not one we play

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// The value of an SDP attribute such as "AvgBitRate:integer;8000" or
// "OpaqueData:buffer;\"...\"": the text after the first ';', without quotes.
std::string AttributeValue(std::string_view line) {
  const size_t semi = line.find(';');
  // Without a ';' the value is empty, which the numeric attributes read as 0 and OpaqueData treats
  // as a failed decode.
  std::string v = Trim(semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1));
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// Fills a scratch buffer first, so *out is unchanged on failure. Text that decodes to nothing
// counts as failure, since a stream without a header cannot be used.
bool Base64Decode(const std::string& text, std::vector<uint8_t>* out) {
  // The extra byte keeps the buffer non-empty even for empty text.
  std::vector<uint8_t> bytes(AV_BASE64_DECODE_SIZE(text.size()) + 1);
  const int n = av_base64_decode(bytes.data(), text.c_str(), static_cast<int>(bytes.size()));
  if (n <= 0) return false;
  bytes.resize(static_cast<size_t>(n));
  *out = std::move(bytes);
  return true;
}

// Rule 0's stream header from an "MLTI" header (u16 rules, u16 header index per rule,
// u16 headers, then each header as u32 size and bytes); other headers as they are.
bool HeaderOfFirstRule(const std::vector<uint8_t>& opaque, std::vector<uint8_t>* header) {
  if (opaque.size() < 4 || std::memcmp(opaque.data(), "MLTI", 4) != 0) {
    *header = opaque;
    return !opaque.empty();
  }
  size_t at = 4;
  if (at + 2 > opaque.size()) return false;
  const uint16_t rules = LoadBe16(opaque.data() + at);
  at += 2;
  // Covers the whole index table and the header count after it in one check, so the two reads
  // below need none. With 2 rules, at is 6 and the data must reach 6 + 4 + 2 = 12 bytes: the
  // indexes lie at 6 and 8, the count at 10, and the first header's size at 12.
  if (rules == 0 || at + 2u * rules + 2 > opaque.size()) return false;
  // The first table entry belongs to rule 0; the entries of the other rules are skipped unread.
  const uint16_t wanted = LoadBe16(opaque.data() + at);
  at += 2u * rules;
  const uint16_t headers = LoadBe16(opaque.data() + at);
  at += 2;
  // The loop below has no end condition of its own. It stops at the wanted header or where the
  // data runs out, so an index beyond the stated count has to be refused here.
  if (wanted >= headers) return false;
  for (uint16_t i = 0;; ++i) {
    if (at + 4 > opaque.size()) return false;
    const uint32_t size = LoadBe32(opaque.data() + at);
    at += 4;
    // Compares with the bytes that remain instead of adding size to at, so a huge size cannot wrap
    // the sum. The check above guarantees that at is not past the end.
    if (size > opaque.size() - at) return false;
    if (i == wanted) {
      header->assign(opaque.begin() + static_cast<std::ptrdiff_t>(at),
                     opaque.begin() + static_cast<std::ptrdiff_t>(at + size));
      return true;
    }
    at += size;
  }
}

// Writes the low 16 bits and drops the rest, so callers must keep lengths and counts within 0xFFFF
// where they matter.
void PutBe16(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}
void PutBe32(std::vector<uint8_t>* out, uint32_t v) {
  PutBe16(out, v >> 16);
  PutBe16(out, v & 0xFFFF);
}
// Copies exactly four characters without a terminator, so the tag must have at least four.
void PutTag(std::vector<uint8_t>* out, const char* tag) { out->insert(out->end(), tag, tag + 4); }

// Finds the first header line with this name, ignoring case, and stores its trimmed value. Answers
// 1 when found, even if the value is empty, and 0 otherwise, leaving *value alone. The colon must
// directly follow the name, so "Session" does not match "Session-Id: 5".
int HeaderValue(const std::string& head, std::string_view name, std::string* value) {
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    const std::string_view line(head.data() + at, end - at);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon == name.size() &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      *value = Trim(line.substr(colon + 1));
      return 1;
    }
    at = end + 2;
  }
  return 0;
}

}  // namespace

// Walks the SDP line by line: each "m=" line opens a stream and the "a=" lines after it fill that
// stream in. Results gather in a local list and move to *streams only at the end, which keeps the
// caller's list intact on failure.
bool ParseRealSdp(std::string_view sdp, std::vector<RealSdpStream>* streams) {
  std::vector<RealSdpStream> found;
  bool header_ok = true;
  size_t at = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find('\n', at);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.rfind("m=", 0) == 0) {
      RealSdpStream s;
      // The position is the default number; a control value with "streamid=" replaces it below.
      s.number = static_cast<uint16_t>(found.size());
      found.push_back(std::move(s));
      continue;
    }
    // Attributes ahead of the first "m=" line describe the whole session, not a stream, and are
    // passed over.
    if (found.empty() || line.rfind("a=", 0) != 0) continue;
    RealSdpStream& s = found.back();
    const std::string_view a = line.substr(2);
    if (a.rfind("control:", 0) == 0) {
      s.control = Trim(a.substr(8));
      const size_t id = s.control.find("streamid=");
      // The 9 is the length of "streamid=", so "streamid=1" gives 1. atoi stops at the first
      // character that is not a digit.
      if (id != std::string::npos) s.number = static_cast<uint16_t>(std::atoi(s.control.c_str() + id + 9));
    } else if (a.rfind("rtpmap:", 0) == 0 && s.mime.empty()) {
      if (a.find("x-pn-realvideo") != std::string_view::npos) s.mime = "video/x-pn-realvideo";
      if (a.find("x-pn-realaudio") != std::string_view::npos) s.mime = "audio/x-pn-realaudio";
    } else if (a.rfind("mimetype:", 0) == 0) {
      // Replaces a type taken from rtpmap, while rtpmap fills the type only when it is empty. An
      // explicit mimetype therefore wins in either order.
      s.mime = AttributeValue(a);
    } else if (a.rfind("AvgBitRate:", 0) == 0) {
      s.avg_bit_rate = static_cast<uint32_t>(std::strtoul(AttributeValue(a).c_str(), nullptr, 10));
    } else if (a.rfind("MaxBitRate:", 0) == 0) {
      s.max_bit_rate = static_cast<uint32_t>(std::strtoul(AttributeValue(a).c_str(), nullptr, 10));
    } else if (a.rfind("Preroll:", 0) == 0) {
      s.preroll_ms = static_cast<uint32_t>(std::strtoul(AttributeValue(a).c_str(), nullptr, 10));
    } else if (a.rfind("OpaqueData:", 0) == 0) {
      std::vector<uint8_t> opaque;
      // One unreadable header fails the whole description: header_ok never turns true again, and
      // the short circuit skips decoding any later ones.
      header_ok = header_ok && Base64Decode(AttributeValue(a), &opaque) && HeaderOfFirstRule(opaque, &s.header);
    }
  }
  if (found.empty() || !header_ok) return false;
  for (const RealSdpStream& s : found) {
    // Catches streams that had no OpaqueData line, and MLTI data whose chosen header has size 0.
    if (s.header.empty()) return false;
  }
  *streams = std::move(found);
  return true;
}

// Builds the head chunk by chunk, each starting with a 4-byte tag, a u32 size that counts the
// whole chunk including tag and size, and a u16 version. A field added to or removed from a chunk
// must be matched in its size.
std::vector<uint8_t> RealMediaHead(const std::vector<RealSdpStream>& streams) {
  // Packet counts as a live stream has them: unknown.
  constexpr uint32_t kUnknownCount = 0x80000000;
  std::vector<uint8_t> out;
  PutTag(&out, ".RMF");
  PutBe32(&out, 18);
  PutBe16(&out, 0);  // version
  PutBe32(&out, 0);  // file version
  // The 2 stands for PROP and DATA; each stream adds one MDPR.
  PutBe32(&out, static_cast<uint32_t>(2 + streams.size()));  // headers after this one
  uint32_t max_rate = 0, avg_rate = 0;
  for (const RealSdpStream& s : streams) {
    max_rate += s.max_bit_rate;
    avg_rate += s.avg_bit_rate;
  }
  PutTag(&out, "PROP");
  // Tag, size and version take 10 bytes, nine u32 fields 36, and the stream count and flags 4,
  // which makes 50.
  PutBe32(&out, 50);
  PutBe16(&out, 0);
  PutBe32(&out, max_rate);
  PutBe32(&out, avg_rate);
  PutBe32(&out, 0);  // max packet size
  PutBe32(&out, 0);  // average packet size
  PutBe32(&out, kUnknownCount);
  PutBe32(&out, 0);  // duration, ms
  PutBe32(&out, 0);  // preroll, ms
  PutBe32(&out, 0);  // index offset
  // Remembers an offset and not a pointer, because the vector may reallocate while the MDPR chunks
  // are appended.
  const size_t data_offset_at = out.size();
  PutBe32(&out, 0);  // data offset, filled below
  PutBe16(&out, static_cast<uint32_t>(streams.size()));
  PutBe16(&out, 0);  // flags
  for (const RealSdpStream& s : streams) {
    // The type's length is stored in one byte, so a longer type is cut to 255 and the same cut
    // length goes into the chunk size.
    const size_t mime = std::min<size_t>(s.mime.size(), 255);
    PutTag(&out, "MDPR");
    // Chunk head 10, number 2, seven u32 fields 28, name and mime with their lengths, header.
    PutBe32(&out, static_cast<uint32_t>(10 + 30 + 1 + 1 + mime + 4 + s.header.size()));
    PutBe16(&out, 0);
    // RdtToRealMedia writes an RDT set id in the matching field of each packet, so this number is
    // what ties packets to their stream.
    PutBe16(&out, s.number);
    PutBe32(&out, s.max_bit_rate);
    PutBe32(&out, s.avg_bit_rate);
    PutBe32(&out, 0);  // max packet size
    PutBe32(&out, 0);  // average packet size
    PutBe32(&out, 0);  // start time
    PutBe32(&out, s.preroll_ms);
    PutBe32(&out, 0);  // duration
    out.push_back(0);  // no name
    out.push_back(static_cast<uint8_t>(mime));
    out.insert(out.end(), s.mime.begin(), s.mime.begin() + static_cast<std::ptrdiff_t>(mime));
    PutBe32(&out, static_cast<uint32_t>(s.header.size()));
    out.insert(out.end(), s.header.begin(), s.header.end());
  }
  // At this point out.size() is where the DATA chunk will start. One stream with a 20-character
  // type and a 100-byte header has an MDPR of 166 bytes, giving 18 + 50 + 166 = 234.
  StoreBe32(out.data() + data_offset_at, static_cast<uint32_t>(out.size()));
  PutTag(&out, "DATA");
  PutBe32(&out, 18);
  PutBe16(&out, 0);
  PutBe32(&out, kUnknownCount);
  PutBe32(&out, 0);  // next data header
  return out;
}

// Checks every length before it appends, so a refused frame leaves *out as it was. Example: the
// bytes 42 00 05 00 00 00 03 E8 00 07 and 4 data bytes have flags 0x42, so set 1 and a reliable
// sequence to skip. The result is a 16-byte packet for stream 1 at 1000 ms, marked as a key frame
// because bit 0 of the fourth byte is clear.
bool RdtToRealMedia(const uint8_t* rdt, size_t length, std::vector<uint8_t>* out) {
  if (length < 3) return false;
  const uint8_t flags = rdt[0];
  const uint16_t sequence = LoadBe16(rdt + 1);
  if (sequence >= kControlFirst) return false;
  size_t at = 3;
  size_t end = length;
  if ((flags & kLengthIncluded) != 0) {
    if (at + 2 > length) return false;
    const size_t packet_length = LoadBe16(rdt + at);
    at += 2;
    // The length counts from the flags byte, so it cannot be less than the 5 bytes already read. A
    // shorter value than the frame's moves end forward and leaves the trailing bytes out.
    if (packet_length < at || packet_length > length) return false;
    end = packet_length;
  }
  if (at + 5 > end) return false;
  const bool key = (rdt[at] & 1) == 0;
  const uint32_t timestamp = LoadBe32(rdt + at + 1);
  at += 5;
  uint32_t set = (flags >> 1) & 0x1F;
  // 31 is the escape for a set id that does not fit in five bits; the real id follows the
  // timestamp.
  if (set == 0x1F) {
    if (at + 2 > end) return false;
    set = LoadBe16(rdt + at);
    at += 2;
  }
  // The optional fields come in a fixed order: set id, reliable sequence, stream id. The last two
  // are only stepped over, and the check against end below covers both steps.
  if ((flags & kNeedReliable) != 0) at += 2;
  // Looks again at the byte that held the key frame bit, at offset 3, or 5 when a packet length
  // came before it. Bits 1-5 equal to 31 mean that a u16 stream id follows.
  if ((rdt[3 + ((flags & kLengthIncluded) != 0 ? 2 : 0)] >> 1 & 0x1F) == 0x1F) at += 2;
  // The RealMedia length field is a u16 that includes its own 12-byte head, so the data may take
  // at most 65523 bytes.
  if (at > end || end - at > 0xFFFF - 12) return false;
  const size_t data = end - at;
  PutBe16(out, 0);
  PutBe16(out, static_cast<uint32_t>(12 + data));
  PutBe16(out, set);
  PutBe32(out, timestamp);
  out->push_back(0);
  out->push_back(key ? 2 : 0);
  out->insert(out->end(), rdt + at, rdt + end);
  return true;
}

RealSession::RealSession(int fd, std::string url, const AVIOInterruptCB* interrupt)
    : fd_(fd), url_(std::move(url)), interrupt_(interrupt) {}

// The session owns its descriptor from construction, so whoever holds a session must not close the
// descriptor separately.
RealSession::~RealSession() { ::close(fd_); }

std::unique_ptr<RealSession> RealSession::Connect(const std::string& url, const AVIOInterruptCB* interrupt,
                                                  std::string* error, bool* not_real) {
  *not_real = false;
  // rtsp://host[:port]/path; "[v6]" hosts as well.
  if (url.rfind("rtsp://", 0) != 0) {
    *error = "not an rtsp URL";
    return nullptr;
  }
  const size_t host_at = 7;
  // Without a path find gives npos, and min turns that into the end of the URL.
  const size_t path_at = std::min(url.find('/', host_at), url.size());
  std::string authority = url.substr(host_at, path_at - host_at);
  std::string host = authority, port = "554";
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) {
      *error = "bad host in " + url;
      return nullptr;
    }
    // "[::1]:8554" gives host "::1" and port "8554". The brackets must go before getaddrinfo sees
    // the host, and they keep the address's own colons from being taken for the port separator.
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || list == nullptr) {
    *error = "cannot resolve " + authority;
    return nullptr;
  }
  int fd = -1;
  for (addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    // A non-blocking connect normally reports EINPROGRESS; the outcome is known only once the
    // socket turns writable.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      fd = -1;
      continue;
    }
    // From here the probe owns fd, and leaving this scope by any path other than returning the
    // probe closes it.
    std::unique_ptr<RealSession> probe(new RealSession(fd, url, interrupt));
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    // Writable means only that the attempt has finished, perhaps badly, so SO_ERROR is what tells
    // a connection from a refusal.
    if (!probe->Wait(true) || getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
      fd = -1;  // closed with the probe
      continue;
    }
    freeaddrinfo(list);
    std::string head, body;
    // The first address that connects decides the result: if OPTIONS fails there, no other address
    // is tried, and *not_real stays false.
    if (!probe->Request("OPTIONS", url, "", &head, &body, error)) return nullptr;
    std::string challenge;
    if (!HeaderValue(head, "RealChallenge1", &challenge)) {
      *not_real = true;
      *error = "not a RealMedia server";
      return nullptr;
    }
    return probe;
  }
  freeaddrinfo(list);
  *error = "cannot connect to " + authority;
  return nullptr;
}

bool RealSession::Wait(bool for_write) {
  pollfd p{fd_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  while (true) {
    // Asked before each poll, so an interrupt raised earlier stops the wait at once and one raised
    // during a poll is noticed after about one slice.
    if (interrupt_ != nullptr && interrupt_->callback != nullptr && interrupt_->callback(interrupt_->opaque) != 0) {
      interrupted_ = true;
      return false;
    }
    const int r = ::poll(&p, 1, static_cast<int>(kWaitSliceMs));
    // Hang-up and error count as ready: the send or recv that follows then fails or reports the
    // end, and the caller learns of it there.
    if (r > 0) return (p.revents & (for_write ? POLLOUT : POLLIN)) != 0 || (p.revents & (POLLHUP | POLLERR)) != 0;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool RealSession::SendAll(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    // MSG_NOSIGNAL makes a closed connection an error return instead of a SIGPIPE, which would by
    // default end the process.
    const ssize_t n = ::send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      at += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!Wait(true)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Succeeds only with all n bytes; after a failure the bytes already taken are lost to the stream.
// Zero bytes succeed without touching the socket, which suits empty frames and bodies.
bool RealSession::ReadBytes(uint8_t* out, size_t n) {
  size_t at = 0;
  while (at < n) {
    const ssize_t r = ::recv(fd_, out + at, n - at, 0);
    if (r > 0) {
      at += static_cast<size_t>(r);
    } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!Wait(false)) return false;
    } else {
      return false;  // the server closed, or the connection broke
    }
  }
  return true;
}

bool RealSession::ReadByte(uint8_t* byte) { return ReadBytes(byte, 1); }

bool RealSession::ReadReply(std::string* head, std::string* body) {
  head->clear();
  while (true) {
    uint8_t c = 0;
    if (!ReadByte(&c)) return false;
    // A '$' marks a frame only where a reply could start; inside a head it is ordinary text.
    if (head->empty() && c == '$') {
      // An interleaved frame before the reply: its data is not wanted yet.
      uint8_t frame_head[3];
      if (!ReadBytes(frame_head, 3)) return false;
      std::vector<uint8_t> skip(LoadBe16(frame_head + 1));
      if (!ReadBytes(skip.data(), skip.size())) return false;
      continue;
    }
    head->push_back(static_cast<char>(c));
    if (head->size() > kMaxReplyBytes) return false;
    if (head->size() >= 4 && head->compare(head->size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  std::string length;
  body->clear();
  if (HeaderValue(*head, "Content-Length", &length)) {
    const unsigned long n = std::strtoul(length.c_str(), nullptr, 10);
    if (n > kMaxSdpBytes) return false;
    body->resize(n);
    if (n > 0 && !ReadBytes(reinterpret_cast<uint8_t*>(body->data()), n)) return false;
  }
  return true;
}

bool RealSession::Request(const std::string& method, const std::string& url, const std::string& headers,
                          std::string* reply, std::string* body, std::string* error) {
  // Each line in `headers` must bring its own CRLF, because the code adds only the blank line that
  // ends the request. The next reply read is taken as the answer, so requests must not overlap.
  std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n";
  if (!session_.empty()) text += "Session: " + session_ + "\r\n";
  text += headers + "\r\n";
  if (!SendAll(text) || !ReadReply(reply, body)) {
    *error = method + ": no answer from the server";
    return false;
  }
  if (reply->rfind("RTSP/1.0 200", 0) != 0) {
    *error = method + " refused: " + reply->substr(0, reply->find('\r'));
    return false;
  }
  std::string session;
  // Keeps the first session id only, without parameters: "abc;timeout=60" is stored as "abc" and
  // sent with each later request.
  if (session_.empty() && HeaderValue(*reply, "Session", &session)) session_ = session.substr(0, session.find(';'));
  return true;
}

bool RealSession::Play(std::string* error) {
  std::string head, sdp;
  if (!Request("DESCRIBE", url_, "Accept: application/sdp\r\nRequire: com.real.retain-entity-for-setup\r\n", &head,
               &sdp, error)) {
    return false;
  }
  std::string base = url_;
  if (std::string content_base; HeaderValue(head, "Content-Base", &content_base) && !content_base.empty()) {
    base = content_base;
  }
  if (!base.empty() && base.back() == '/') base.pop_back();
  if (!ParseRealSdp(sdp, &streams_)) {
    *error = "the server's description names no RealMedia stream";
    return false;
  }
  std::string subscribe;
  for (const RealSdpStream& s : streams_) {
    const std::string control = s.control.empty() ? "streamid=" + std::to_string(s.number) : s.control;
    const std::string url = control.rfind("rtsp://", 0) == 0 ? control : base + "/" + control;
    // The description is already parsed into streams_, so head and sdp can serve as scratch space
    // for this and the later replies.
    if (!Request("SETUP", url, "Transport: x-pn-tng/tcp;mode=play\r\n", &head, &sdp, error)) return false;
    if (!subscribe.empty()) subscribe += ",";
    // Each rule is listed once per value of the packet marker: both are wanted.
    subscribe += "stream=" + std::to_string(s.number) + ";rule=0,stream=" + std::to_string(s.number) + ";rule=1";
  }
  // Sent once after all the SETUPs. Streams 0 and 1 give
  // "stream=0;rule=0,stream=0;rule=1,stream=1;rule=0,stream=1;rule=1".
  if (!Request("SET_PARAMETER", url_, "Subscribe: " + subscribe + "\r\n", &head, &sdp, error)) return false;
  if (!Request("PLAY", url_, "Range: npt=0-\r\n", &head, &sdp, error)) return false;
  // Queued before any frame is converted, so Read hands out the head first.
  pending_ = RealMediaHead(streams_);
  pending_at_ = 0;
  return true;
}

int RealSession::Read(uint8_t* buffer, int size) {
  while (pending_at_ >= pending_.size()) {
    // Tested before ended_, because an interrupted read sets both flags and would otherwise look
    // like a normal end of stream.
    if (interrupted_) return AVERROR_EXIT;
    if (ended_) return AVERROR_EOF;
    pending_.clear();
    pending_at_ = 0;
    uint8_t c = 0;
    if (!ReadByte(&c)) {
      ended_ = true;
      continue;
    }
    if (c == '$') {
      uint8_t frame_head[3];
      std::vector<uint8_t> frame;
      if (!ReadBytes(frame_head, 3)) {
        ended_ = true;
        continue;
      }
      frame.resize(LoadBe16(frame_head + 1));
      if (!ReadBytes(frame.data(), frame.size())) {
        ended_ = true;
        continue;
      }
      (void)RdtToRealMedia(frame.data(), frame.size(), &pending_);
      // A control or malformed packet adds nothing to pending_, so the loop simply goes on to the
      // next frame.
      continue;
    }
    // Text between frames: a reply or a request of the server, not media; read it whole.
    std::string text(1, static_cast<char>(c));
    while (text.size() < 4 || text.compare(text.size() - 4, 4, "\r\n\r\n") != 0) {
      if (text.size() > kMaxReplyBytes || !ReadByte(&c)) {
        ended_ = true;
        break;
      }
      text.push_back(static_cast<char>(c));
    }
    std::string length;
    if (!ended_ && HeaderValue(text, "Content-Length", &length)) {
      std::vector<uint8_t> skip(std::min<unsigned long>(std::strtoul(length.c_str(), nullptr, 10), kMaxSdpBytes));
      if (!ReadBytes(skip.data(), skip.size())) ended_ = true;
    }
  }
  // Hands out what is pending without waiting to fill the buffer, and may split a packet: with 100
  // bytes pending, calls of size 32 return 32, 32, 32 and 4.
  const size_t n = std::min(static_cast<size_t>(size), pending_.size() - pending_at_);
  std::memcpy(buffer, pending_.data() + pending_at_, n);
  pending_at_ += n;
  return static_cast<int>(n);
}

}  // namespace miravo::media
