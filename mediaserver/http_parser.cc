/*
 * Turns a byte stream that may be cut anywhere into sink events. Feed looks at the next byte and
 * chooses between frame header, frame payload, new frame, message head and body, in that order.
 * ParseHead drives a state table over head bytes and gathers a token; at each boundary Act turns
 * the token into part of message_. When a head completes, its content length goes into
 * body_remaining_, which sends Feed on to body bytes or to the next head. Progress is kept in
 * members, so a later Feed call continues in mid-token.
 */
#include "mediaserver/http_parser.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace miravo {

namespace {

// Example: 127 + 15 = 142 means "token complete, go on in state 15". Plain entries must stay below
// 127 to be told apart.
constexpr uint8_t kEnds = 127;  // an entry of 127 + t is a boundary into state t
// kStateFinal (100) lies outside the table. It is never used as an index, because ParseHead
// replaces it with the start or error state before the next byte.
constexpr int kStates = 32;
constexpr uint8_t CR = '\r', LF = '\n', SP = ' ';

using Table = std::array<std::array<uint8_t, 256>, kStates>;

Table BuildTable() {
  Table t{};  // every byte not listed leads to the error state (0)
  auto fill_visible = [&](int s, uint8_t x) {
    for (int b = 0x21; b <= 0x7E; ++b) t[s][b] = x;
  };
  // Start of a message.
  t[1][SP] = 1;
  // Fill first, then overwrite: the letters below must come after this call or they would lead to
  // state 27 too.
  fill_visible(1, 27);
  t[1]['G'] = 2;
  t[1]['P'] = 5;
  t[1]['H'] = 11;
  t[1]['R'] = 28;
  // Known method and version prefixes: other visible bytes make a plain method word.
  for (int s : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 28, 29, 30, 31}) {
    fill_visible(s, 27);
    t[s][SP] = kEnds + 15;
  }
  t[2]['E'] = 3;
  t[3]['T'] = 4;
  t[5]['U'] = 6;
  t[5]['O'] = 7;
  t[6]['T'] = 8;
  t[7]['S'] = 9;
  t[9]['T'] = 10;
  t[11]['T'] = 12;
  t[12]['T'] = 13;
  t[13]['P'] = 14;
  // The slash closes the token, so Act sees state 14 or 31 being left with '/' as the last byte
  // and makes a response.
  t[14]['/'] = kEnds + 21;
  t[28]['T'] = 29;
  t[29]['S'] = 30;
  t[30]['P'] = 31;
  t[31]['/'] = kEnds + 21;
  // Any other method word.
  fill_visible(27, 27);
  t[27][SP] = kEnds + 15;
  // Request target, version.
  fill_visible(15, 15);
  // Bytes from 0x80 up are accepted in the request target and nowhere else in a head.
  for (int b = 0x80; b <= 0xFF; ++b) t[15][b] = 15;
  t[15][SP] = kEnds + 16;
  fill_visible(16, 16);
  t[16][SP] = 16;
  t[16][CR] = 17;
  t[17][LF] = kEnds + 18;
  // Header lines of requests (18-20) and responses (24-26).
  for (int name : {18, 24}) {
    // Each group is three states in a row: name, value, and the one reached by a line that starts
    // with CR.
    const int value = name + 1, blank = name + 2;
    fill_visible(name, static_cast<uint8_t>(name));
    t[name][SP] = static_cast<uint8_t>(name);
    t[name][':'] = static_cast<uint8_t>(kEnds + value);
    t[name][CR] = static_cast<uint8_t>(blank);
    t[name][LF] = static_cast<uint8_t>(blank);
    fill_visible(value, static_cast<uint8_t>(value));
    t[value][SP] = static_cast<uint8_t>(value);
    t[value][CR] = static_cast<uint8_t>(value);
    t[value][LF] = static_cast<uint8_t>(kEnds + name);
    t[blank][CR] = static_cast<uint8_t>(blank);
    t[blank][LF] = HttpMessageParser::kStateFinal;
  }
  // Response status line.
  fill_visible(21, 21);
  t[21][SP] = kEnds + 22;
  fill_visible(22, 22);
  t[22][SP] = kEnds + 23;
  // Lets a status line end right after the code, with no reason text.
  t[22][CR] = kEnds + 23;
  fill_visible(23, 23);
  t[23][SP] = 23;
  t[23][CR] = 23;
  t[23][LF] = kEnds + 24;
  return t;
}

const Table& StateTable() {
  // Built on the first call and shared by all parsers; the language makes this initialisation
  // thread-safe.
  static const Table table = BuildTable();
  return table;
}

}  // namespace

// The sink is dropped as well, so set_sink must follow before the next Feed. The interleaved
// setting is kept.
void HttpMessageParser::Init() {
  sink_ = nullptr;
  message_.Reset();
  body_remaining_ = 0;
  token_length_ = 0;
  frame_remaining_ = 0;
  frame_length_ = 0;
  frame_header_index_ = 0;
  state_ = previous_ = kStateStart;
  header_name_.clear();
  head_bytes_ = 0;
  header_count_ = 0;
  head_done_ = false;
}

// State 0 makes every later Feed with a sink answer -1 until Init runs.
void HttpMessageParser::Fail() {
  state_ = previous_ = kStateError;
  message_.Reset();
  token_length_ = 0;
}

int HttpMessageParser::Feed(const uint8_t* data, uint32_t length) {
  if (sink_ == nullptr) return -2;
  if (failed()) return -1;
  if (data == nullptr) return length == 0 ? 0 : -1;
  uint32_t pos = 0;
  while (pos < length) {
    const uint8_t b = data[pos];
    // The index counts the header bytes already read, '$' included. Bytes 2 and 3 hold the payload
    // length, high byte first: 0x00 0x04 gives 4.
    if (frame_header_index_ >= 1 && frame_header_index_ <= 3) {
      sink_->OnInterleaved(&data[pos], 1, kFrameHeaderRemaining);
      if (frame_header_index_ == 2) frame_length_ = static_cast<uint16_t>(b << 8);
      if (frame_header_index_ == 3) frame_length_ = static_cast<uint16_t>(frame_length_ | b);
      ++pos;
      if (++frame_header_index_ == 4) {
        // A length of 0 leaves nothing to wait for, and the next byte is judged afresh.
        frame_remaining_ = frame_length_;
        frame_header_index_ = 0;
      }
      continue;
    }
    if (frame_remaining_ > 0) {
      const uint32_t n = std::min(length - pos, frame_remaining_);
      frame_remaining_ -= n;
      sink_->OnInterleaved(&data[pos], n, frame_remaining_);
      pos += n;
      continue;
    }
    // A frame starts only where no head is in progress: a '$' inside a head that arrived
    // split across blocks is part of that head.
    if (interleaved_allowed_ && (body_remaining_ == 0 || body_remaining_ == kUnknownLength) && b == '$' &&
        state_ == kStateStart && token_length_ == 0) {
      sink_->OnInterleaved(&data[pos], 1, kFrameHeaderRemaining);
      frame_header_index_ = 1;
      ++pos;
      continue;
    }
    if (body_remaining_ == 0) {
      // ParseHead stops right after a complete head, so the rest of the block comes back to this
      // loop as body or next message.
      const int consumed = ParseHead(data + pos, length - pos);
      if (consumed < 0) return -1;
      pos += static_cast<uint32_t>(consumed);
      continue;
    }
    // Body bytes.
    const uint32_t left = length - pos;
    HttpMessage* m = message_.get();
    // Strictly greater, so the block that holds the last byte goes to OnBodyEnd. With 5 declared,
    // "abc" is a part and leaves 2, then "de" is the end. An unknown length exceeds any block and
    // therefore never ends.
    if (body_remaining_ > left) {
      if (body_remaining_ != kUnknownLength) body_remaining_ -= left;
      pos = length;
      if (sink_->OnBodyPart(m, data + (length - left), left) == -1) return -1;
    } else {
      const uint32_t n = static_cast<uint32_t>(body_remaining_);
      body_remaining_ = 0;
      // The message moves to a local and the state is reset before the call: the sink gets a live
      // message while the parser already stands at the next one.
      MessageRef done = std::move(message_);
      state_ = previous_ = kStateStart;
      const int r = sink_->OnBodyEnd(done.get(), data + pos, n);
      pos += n;
      if (r == -1) return -1;
    }
  }
  return 0;
}

int HttpMessageParser::ParseHead(const uint8_t* data, uint32_t length) {
  const Table& table = StateTable();
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t b = data[i];
    // The limit is checked before the byte is stored, which keeps the write below inside token_.
    if (token_length_ >= kMaxHttpTokenBytes || ++head_bytes_ > kMaxHttpHeadBytes) {
      Fail();
      return -1;
    }
    token_[token_length_++] = static_cast<char>(b);
    const uint8_t s = state_;
    const uint8_t x = table[s][b];
    bool boundary = false;
    // These two values are below kEnds but still close a token, so they are tested first. A blank
    // before a start line maps state 1 to itself and is dropped here.
    if (x == kStateStart || x == kStateFinal) {
      previous_ = s;
      state_ = x;
      boundary = true;
    } else if (x == kStateError) {
      Fail();
      return -1;
    } else if (x < kEnds) {
      state_ = x;
    } else {
      previous_ = s;
      state_ = static_cast<uint8_t>(x - kEnds);
      boundary = true;
    }
    if (!boundary) continue;
    // Act reads the token, so the length is cleared after it.
    const bool ok = Act(previous_);
    token_length_ = 0;
    if (!ok) {
      Fail();
      return -1;
    }
    if (head_done_) {
      head_done_ = false;
      head_bytes_ = 0;
      header_count_ = 0;
      state_ = previous_ = kStateStart;
      // A length that does not read, or a request body larger than any player sends, is
      // not something to wait for: the message is refused.
      if (message_ && (!message_->content_length_valid ||
                       (message_->IsRequest() && message_->content_length > kMaxHttpRequestBody))) {
        Fail();
        return -1;
      }
      // An HttpResponse without "Content-Length" still has kUnknownLength and gets an open-ended
      // body; the other kinds start at 0 and end at once.
      uint64_t content = message_ ? message_->content_length : 0;
      if (content == kUnknownLength || body_remaining_ == kUnknownLength) {
        body_remaining_ = kUnknownLength;
      } else {
        body_remaining_ += content;
      }
      // message_ may be reset below while OnBodyEnd still needs the message.
      MessageRef held = message_;  // the extra reference for the call
      if (sink_->OnMessage(held.get()) == -1) {
        // With a body still due, message_ stays: a sink's -1 does not set the error state, and a
        // further Feed would go on with that body.
        if (body_remaining_ == 0) message_.Reset();
        return -1;
      }
      if (body_remaining_ == 0) {
        message_.Reset();
        if (sink_->OnBodyEnd(held.get(), data + i + 1, 0) == -1) return -1;
      }
      return static_cast<int>(i + 1);
    }
  }
  return static_cast<int>(length);
}

bool HttpMessageParser::Act(uint8_t left) {
  // The token includes the byte that closed it.
  const std::string_view token(token_, token_length_);
  // Never underflows: ParseHead stores the closing byte before it calls Act.
  const std::string_view word = token.substr(0, token.size() - 1);
  switch (left) {
    case 4:
    case 8:
    case 10: {
      // These states are reached by the exact words GET, PUT and POST, so no lookup is needed.
      HttpMessage* m = new HttpRequest();
      m->code = left == 4 ? kMethodGet : left == 8 ? kMethodPut : kMethodPost;
      message_ = MessageRef::Adopt(m);
      return true;
    }
    case 2: case 3: case 5: case 6: case 7: case 9: case 11: case 12: case 13:
    case 27: case 28: case 29: case 30:
      // A word that stops inside a known prefix, such as "GE", or leaves it, such as "HEAD", is
      // looked up whole.
      message_ = CreateRequest(word);
      return true;
    case 14:
    case 31:
      // "HTTP/" or "RTSP/" starts a response; the word alone followed by a blank is a
      // method word like any other.
      if (token.back() != '/') {
        message_ = CreateRequest(word);
      } else if (left == 14) {
        message_ = MessageRef::Adopt(new HttpResponse());
      } else {
        message_ = MessageRef::Adopt(new RtspResponse());
      }
      return true;
    case 15:
      if (message_ && message_->IsRequest()) message_->url = std::string(word);
      return true;
    case 22:
      if (message_ && !message_->IsRequest()) {
        uint32_t code = 0;
        for (char c : token) {
          if (c < '0' || c > '9') break;
          code = code * 10 + static_cast<uint32_t>(c - '0');
          // Stops after at most seven digits, so the number cannot overflow. "404 " gives 404, and
          // a token without leading digits gives 0.
          if (code > 999999) break;
        }
        message_->code = code;
      }
      return true;
    case 18:
    case 24:
      if (++header_count_ > kMaxHttpHeaderCount) return false;
      // Kept in a member because the value arrives as a later token, perhaps in another Feed call.
      header_name_.assign(word);
      return true;
    case 19:
    case 25: {
      // Without the line end (LF, and the CR before it when there is one) and one leading
      // blank.
      std::string_view value = token.substr(0, token.size() - 1);
      // " 5\r\n" becomes "5". Further leading blanks stay part of the value.
      if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (message_) message_->SetHeader(header_name_, std::string(value));
      return true;
    }
    case 20:
    case 26:
      head_done_ = message_.get() != nullptr;
      return head_done_;
    default:
      return true;
  }
}

}  // namespace miravo
