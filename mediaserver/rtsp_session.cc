#include "mediaserver/rtsp_session.h"

#include <cstdio>
#include <cstdlib>

namespace miravo {

namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void PutBe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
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
  uint32_t& next = next_sequence_[stream];
  uint32_t& expected = expected_sequence_[stream];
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

int32_t RdtRewriter::Rewrite(uint8_t* packet, uint32_t length) {
  // '$', channel, u16 length, then an RDT packet of at least flags and sequence.
  if (packet == nullptr || length < 7) return 0;
  if (packet[1] != 0) owner_->RtspDebug("channel:" + std::to_string(packet[1]));
  const uint16_t seq = Be16(packet + 5);
  uint32_t stream = 0;
  uint32_t timestamp = 0;
  if (seq < kRdtControlFirst) {
    if (length < 12) return 0;  // no room for the timestamp: not a packet we can send
    stream = StreamOf(packet[4]);
    PutBe16(packet + 5, NextSequence(stream, seq));
    timestamp = Be32(packet + 8);
    owner_->RtspSend(packet, length);
  } else if (seq == kRdtStripControl) {
    if (length < 9) return 0;
    const uint32_t at = 4 + Be16(packet + 7);
    // The embedded packet must lie inside the frame, with its timestamp.
    if (at + 8 > length || length - at > 0xFFFF) return 0;
    uint8_t* inner = packet + at;
    stream = StreamOf(inner[0]);
    PutBe16(inner + 1, NextSequence(stream, Be16(inner + 1)));
    timestamp = Be32(inner + 4);
    uint8_t head[4] = {'$', packet[1], 0, 0};
    PutBe16(head + 2, length - at);
    owner_->RtspSend(head, 4);
    owner_->RtspSend(inner, length - at);
  }
  // Any other control packet is not sent; it counts as stream 0 at time 0.
  if (stream < 2) last_timestamp_[stream] = timestamp;
  const uint32_t now = owner_->RtspTickMs();
  if (!timing_set_) {
    timing_set_ = true;
    start_tick_ = now;
    first_timestamp_ = timestamp;
    owner_->RtspDebug("restart timestamp = " + std::to_string(timestamp));
  }
  return static_cast<int32_t>(timestamp - first_timestamp_ - (now - start_tick_));
}

bool RtspSession::Feed(const uint8_t* data, uint32_t length) {
  if (data != nullptr && length > 0) {
    if (request_text_.size() + length > kMaxRtspRequestText) {
      request_text_.clear();
      return false;
    }
    request_text_.append(reinterpret_cast<const char*>(data), length);
  }
  while (true) {
    const size_t end = request_text_.find("\r\n\r\n");
    if (end == std::string::npos) break;
    std::string request = request_text_.substr(0, end + 4);
    request_text_.erase(0, end + 4);
    if (!Dispatch(request)) break;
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

bool RtspSession::Dispatch(const std::string& request) {
  const std::vector<std::string> lines = SplitRequestLines(request);
  if (lines.empty()) return true;
  const std::string& first = lines[0];
  const size_t blank = first.find(' ');
  const std::string method = first.substr(0, blank);
  std::string url;
  if (blank != std::string::npos) {
    const size_t next = first.find(' ', blank + 1);
    url = first.substr(blank + 1, next == std::string::npos ? std::string::npos : next - blank - 1);
  }
  std::string cseq = "0";
  (void)FindLineValue(lines, "CSeq: ", &cseq);
  const std::string session = std::string("Session: ") + kSessionId;

  if (method == "OPTIONS") {
    Reply({"RTSP/1.0 200 OK", "CSeq: " + cseq, session, kServerLine,
           "Public: OPTIONS, DESCRIBE, PLAY, SETUP, SET_PARAMETER, TEARDOWN",
           std::string("RealChallenge1: ") + kChallenge1, "StatsMask: 3"});
  } else if (method == "DESCRIBE") {
    if (sdp_.empty()) {
      owner_->DeferDescribe(url);
      // Back behind the complete requests that followed it, but in front of a request
      // still arriving: appended after a partial request it would be spliced into it.
      size_t at = 0;
      for (size_t end = 0; (end = request_text_.find("\r\n\r\n", at)) != std::string::npos;) at = end + 4;
      request_text_.insert(at, request);
      return false;
    }
    Reply({"RTSP/1.0 200 OK", "CSeq: " + cseq, "Content-base: " + url, session,
           std::string("ETag: ") + kSessionId, "Content-type: application/sdp",
           "Content-length: " + std::to_string(sdp_.size())});
    owner_->RtspSend(reinterpret_cast<const uint8_t*>(sdp_.data()), static_cast<uint32_t>(sdp_.size()));
  } else if (method == "SETUP") {
    std::string stream_id;
    for (const std::string& line : lines) {
      const size_t at = line.find("streamid=");
      if (at == std::string::npos) continue;
      stream_id = line.substr(at + 9);
      stream_id = stream_id.substr(0, stream_id.find(' '));
      break;
    }
    Reply({"RTSP/1.0 200 OK", "CSeq: " + cseq, session, "Reconnect: true",
           std::string("RealChallenge3: ") + kChallenge3 + ",sdr=" + kSdr, "RDTFeatureLevel: 2",
           "Transport: x-pn-tng/tcp;interleaved=" + stream_id});
  } else if (method == "SET_PARAMETER") {
    Reply({"RTSP/1.0 200 OK", "CSeq: " + cseq, session});
  } else if (method == "PLAY") {
    double start = 0;
    std::string range;
    if (FindLineValue(lines, "Range: npt=", &range)) {
      const size_t dash = range.find('-');
      if (dash != std::string::npos) start = std::strtod(range.substr(0, dash).c_str(), nullptr);
    }
    if (blank == std::string::npos) {
      start = 0;
    } else {
      const std::string info = "RTP-Info: url=" + url + "/streamid=0;seq=" + std::to_string(rewriter_.next_sequence(0)) +
                               ";rtptime=" + std::to_string(rewriter_.last_timestamp(0)) + ", url=" + url +
                               "/streamid=1;seq=" + std::to_string(rewriter_.next_sequence(1)) +
                               ";rtptime=" + std::to_string(rewriter_.last_timestamp(1));
      owner_->RtspDebug(info);
      Reply({"RTSP/1.0 200 OK", "CSeq: " + cseq, session, info});
      rewriter_.RestartTiming();
    }
    owner_->StartRtspPlay(start);
  } else if (method == "PAUSE") {
    Reply({"RTSP/1.0 200 OK", "CSeq: " + cseq, session});
    owner_->PauseRtsp();
  }
  return true;
}

}  // namespace miravo
