#include "mediaserver/rtsp_session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/byte_order.h"

namespace miravo {

namespace {

uint32_t StreamOf(uint8_t flags) { return (flags >> 1) & 0x1F; }

constexpr const char* kServerLine = "Server: Helix Server Version 9.0.6.1262 (win32) (RealServer compatible)";

}  // namespace

std::vector<std::string> SplitRequestLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (true) {
    const size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos) break;
    if (end == at) break;  // the empty line ends the request
    lines.emplace_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

bool FindLineValue(const std::vector<std::string>& lines, std::string_view key, std::string* value) {
  for (const std::string& line : lines) {
    const size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + key.size());
    if (rest.empty()) return false;
    *value = rest;
    return true;
  }
  return false;
}

uint32_t RdtRewriter::NextSequence(uint32_t stream, uint32_t sequence) {
  if (stream >= 2) return 0;
  const uint32_t q = sequence % kRdtSequenceModulus;
  uint32_t& next = s_.next_sequence[stream];
  uint32_t& expected = s_.expected_sequence[stream];
  uint32_t answer = next;
  if (expected != 0xFFFFFFFF) {
    const uint32_t gap = (q + kRdtSequenceModulus - expected) % kRdtSequenceModulus;
    if (gap != 0) {
      answer = (next + gap) % kRdtSequenceModulus;
      next = (next + gap + 1) % kRdtSequenceModulus;
      expected = (q + 1) % kRdtSequenceModulus;
      return answer;
    }
  }
  next = (next + 1) % kRdtSequenceModulus;
  expected = (q + 1) % kRdtSequenceModulus;
  return answer;
}

bool RdtRewriter::Rewrite(uint8_t* packet, uint32_t length, int32_t* lead) {
  *lead = 0;
  // '$', channel, u16 length, then an RDT packet of at least flags and sequence.
  if (packet == nullptr || length < 7) return true;
  const State before = s_;
  const uint8_t channel = packet[1];
  const uint16_t seq = LoadBe16(packet + 5);
  uint32_t stream = 0;
  uint32_t timestamp = 0;
  const uint8_t* out = nullptr;
  uint32_t out_length = 0;
  if (seq < kRdtControlFirst) {
    if (length < 12) return true;  // no room for the timestamp: not a packet we can send
    stream = StreamOf(packet[4]);
    StoreBe16(packet + 5, static_cast<uint16_t>(NextSequence(stream, seq)));
    timestamp = LoadBe32(packet + 8);
    out = packet;
    out_length = length;
  } else if (seq == kRdtStripControl) {
    if (length < 9) return true;
    const uint32_t at = 4 + LoadBe16(packet + 7);
    // The embedded packet must lie inside the frame, with its timestamp.
    if (at + 8 > length || length - at > 0xFFFF) return true;
    uint8_t* inner = packet + at;
    stream = StreamOf(inner[0]);
    StoreBe16(inner + 1, static_cast<uint16_t>(NextSequence(stream, LoadBe16(inner + 1))));
    timestamp = LoadBe32(inner + 4);
    // The new frame header takes the four bytes before the embedded packet (the control
    // packet's end, or the old frame header), so the frame goes out in one send.
    uint8_t* head = inner - 4;
    head[0] = '$';
    head[1] = channel;
    StoreBe16(head + 2, static_cast<uint16_t>(length - at));
    out = head;
    out_length = length - at + 4;
  }
  if (out != nullptr && !owner_->RtspSendData(out, out_length)) {
    s_ = before;
    return false;
  }
  if (channel != 0) owner_->RtspDebug("channel:" + std::to_string(channel));
  // Any other control packet is not sent; it counts as stream 0 at time 0.
  if (stream < 2) s_.last_timestamp[stream] = timestamp;
  const uint32_t now = owner_->RtspTickMs();
  if (!s_.timing_set) {
    s_.timing_set = true;
    s_.start_tick = now;
    s_.first_timestamp = timestamp;
    owner_->RtspDebug("restart timestamp = " + std::to_string(timestamp));
  }
  *lead = static_cast<int32_t>(timestamp - s_.first_timestamp - (now - s_.start_tick));
  return true;
}

namespace {

// Bytes a reply may echo: visible ASCII, blanks and bytes of UTF-8 text; a control byte
// (a lone LF above all) would start a line of the player's choosing in our reply.
bool EchoSafe(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The value of a "Content-length" line (either spelling): -1 when absent, -2 when it is not
// a plain decimal number of at most kMaxRtspRequestText.
int64_t BodyLength(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (line.size() < 15 || (line.compare(0, 15, "Content-length:") != 0 && line.compare(0, 15, "Content-Length:") != 0)) {
      continue;
    }
    std::string_view v(line);
    v.remove_prefix(15);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    if (v.empty()) return -2;
    int64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return -2;
      n = n * 10 + (c - '0');
      if (n > static_cast<int64_t>(kMaxRtspRequestText)) return -2;
    }
    return n;
  }
  return -1;
}

}  // namespace

bool RtspSession::Feed(const uint8_t* data, uint32_t length) {
  if (refused_) return true;
  if (data != nullptr && length > 0) {
    if (request_text_.size() + length > kMaxRtspRequestText) {
      request_text_.clear();
      return false;
    }
    request_text_.append(reinterpret_cast<const char*>(data), length);
  }
  while (!refused_) {
    // An interleaved frame of the player between requests: '$', channel, u16 length,
    // payload. It is skipped whole, so it never becomes part of the next request.
    if (!request_text_.empty() && request_text_[0] == '$') {
      if (request_text_.size() < 4) break;
      const size_t frame = 4 + LoadBe16(reinterpret_cast<const uint8_t*>(request_text_.data()) + 2);
      if (request_text_.size() < frame) break;
      request_text_.erase(0, frame);
      continue;
    }
    if (skip_body_ > 0) {
      const size_t n = std::min(skip_body_, request_text_.size());
      request_text_.erase(0, n);
      skip_body_ -= n;
      if (skip_body_ > 0) break;
      continue;
    }
    const size_t end = request_text_.find("\r\n\r\n");
    if (end == std::string::npos) break;
    std::string request = request_text_.substr(0, end + 4);
    request_text_.erase(0, end + 4);
    (void)Dispatch(request);
  }
  // Held DESCRIBE requests go once the SDP is known, in the order they came.
  while (!refused_ && !sdp_.empty() && !held_describes_.empty()) {
    std::string request = std::move(held_describes_.front());
    held_describes_.erase(held_describes_.begin());
    (void)Dispatch(request);
  }
  return true;
}

void RtspSession::SetSdp(const std::string& sdp) {
  sdp_ += sdp;
  (void)Feed(nullptr, 0);
}

void RtspSession::Reply(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\r\n";
  text += "\r\n";
  owner_->RtspSend(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

void RtspSession::Refuse(const char* status, const char* reason) {
  refused_ = true;
  request_text_.clear();
  owner_->RefuseRtsp(std::string("RTSP/1.0 ") + status + "\r\n\r\n", reason);
}

bool RtspSession::Dispatch(const std::string& text) {
  Request request;
  request.lines = SplitRequestLines(text);
  if (request.lines.empty()) return true;
  // A request line is a method, a URL and the RTSP version; anything else is not a
  // request of this protocol.
  if (!ReadRequestLine(&request)) {
    Refuse("400 Bad Request", "not an RTSP request line");
    return false;
  }
  request.cseq = "0";
  (void)FindLineValue(request.lines, "CSeq: ", &request.cseq);
  if (!EchoSafe(request.cseq) || !EchoSafe(request.url)) {
    Refuse("400 Bad Request", "control bytes in CSeq or URL");
    return false;
  }
  const int64_t body = BodyLength(request.lines);
  if (body == -2) {
    Refuse("400 Bad Request", "bad Content-length");
    return false;
  }
  ++requests_handled_;
  if (!Answer(request, text)) return false;
  if (body > 0) skip_body_ = static_cast<size_t>(body);  // a body carries nothing we use
  return true;
}

bool RtspSession::ReadRequestLine(Request* request) {
  const std::string& first = request->lines[0];
  const size_t blank = first.find(' ');
  request->method = first.substr(0, blank);
  if (blank == std::string::npos) return false;
  const size_t next = first.find(' ', blank + 1);
  request->url = first.substr(blank + 1, next == std::string::npos ? std::string::npos : next - blank - 1);
  return next != std::string::npos && first.compare(next + 1, 5, "RTSP/") == 0;
}

bool RtspSession::Answer(const Request& request, const std::string& text) {
  const std::string& method = request.method;
  const std::string cseq = "CSeq: " + request.cseq;
  const std::string session = std::string("Session: ") + kSessionId;
  if (method == "OPTIONS") {
    Reply({"RTSP/1.0 200 OK", cseq, session, kServerLine,
           "Public: OPTIONS, DESCRIBE, PLAY, SETUP, SET_PARAMETER, TEARDOWN",
           std::string("RealChallenge1: ") + kChallenge1, "StatsMask: 3"});
  } else if (method == "DESCRIBE") {
    return AnswerDescribe(request, text);
  } else if (method == "SETUP") {
    return AnswerSetup(request);
  } else if (method == "SET_PARAMETER") {
    Reply({"RTSP/1.0 200 OK", cseq, session});
  } else if (method == "PLAY") {
    AnswerPlay(request);
  } else if (method == "PAUSE") {
    Reply({"RTSP/1.0 200 OK", cseq, session});
    owner_->PauseRtsp();
  }
  return true;
}

bool RtspSession::AnswerDescribe(const Request& request, const std::string& text) {
  if (sdp_.empty()) {
    owner_->DeferDescribe(request.url);
    // Held apart from the request text: the requests behind it are answered first, and
    // it is taken again once the SDP is known.
    held_describes_.push_back(text);
    return false;
  }
  Reply({"RTSP/1.0 200 OK", "CSeq: " + request.cseq, "Content-base: " + request.url,
         std::string("Session: ") + kSessionId, std::string("ETag: ") + kSessionId, "Content-type: application/sdp",
         "Content-length: " + std::to_string(sdp_.size())});
  owner_->RtspSend(reinterpret_cast<const uint8_t*>(sdp_.data()), static_cast<uint32_t>(sdp_.size()));
  return true;
}

bool RtspSession::AnswerSetup(const Request& request) {
  std::string stream_id;
  for (const std::string& line : request.lines) {
    const size_t at = line.find("streamid=");
    if (at == std::string::npos) continue;
    stream_id = line.substr(at + 9);
    stream_id = stream_id.substr(0, stream_id.find(' '));
    break;
  }
  if (!EchoSafe(stream_id)) {
    Refuse("400 Bad Request", "control bytes in the stream id");
    return false;
  }
  Reply({"RTSP/1.0 200 OK", "CSeq: " + request.cseq, std::string("Session: ") + kSessionId, "Reconnect: true",
         std::string("RealChallenge3: ") + kChallenge3 + ",sdr=" + kSdr, "RDTFeatureLevel: 2",
         "Transport: x-pn-tng/tcp;interleaved=" + stream_id});
  return true;
}

void RtspSession::AnswerPlay(const Request& request) {
  double start = 0;
  std::string range;
  if (FindLineValue(request.lines, "Range: npt=", &range)) {
    const size_t dash = range.find('-');
    if (dash != std::string::npos) start = std::strtod(range.substr(0, dash).c_str(), nullptr);
  }
  const std::string& url = request.url;
  const std::string info = "RTP-Info: url=" + url + "/streamid=0;seq=" + std::to_string(rewriter_.next_sequence(0)) +
                           ";rtptime=" + std::to_string(rewriter_.last_timestamp(0)) + ", url=" + url +
                           "/streamid=1;seq=" + std::to_string(rewriter_.next_sequence(1)) +
                           ";rtptime=" + std::to_string(rewriter_.last_timestamp(1));
  owner_->RtspDebug(info);
  Reply({"RTSP/1.0 200 OK", "CSeq: " + request.cseq, std::string("Session: ") + kSessionId, info});
  rewriter_.RestartTiming();
  owner_->StartRtspPlay(start);
}

}  // namespace miravo
