/*
 * Exercises the parser by feeding it literal byte strings and comparing the events that a
 * recording sink wrote down, then checks the header, range and date helpers directly. Each parser
 * test makes a sink, attaches it with set_sink and calls the small Feed wrapper. Events are
 * compared as text, while header values are read from the messages that the sink kept. The cases
 * cover normal traffic, input cut at arbitrary places, and input that must be refused.
 */
#include "mediaserver/http_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mediaserver/http_message.h"

namespace miravo {
namespace {

// Records every event as a compact line, and keeps the messages it was given.
class RecordingSink : public HttpParserSink {
 public:
  // Share takes a reference of its own, so a message can still be examined after the parser has
  // let go of it. The text is kind, code and url: "message 1 2 /x.wmv" is an HTTP request with the
  // GET code.
  int OnMessage(HttpMessage* m) override {
    messages.push_back(MessageRef::Share(m));
    events.push_back("message " + std::to_string(static_cast<int>(m->Kind())) + " " + std::to_string(m->code) + " " +
                     m->url);
    return message_result;
  }
  int OnBodyPart(HttpMessage*, const uint8_t* d, uint32_t n) override {
    events.push_back("part " + std::string(reinterpret_cast<const char*>(d), n));
    return 0;
  }
  // An empty body gives "end " with its trailing blank, which the expected lists have to repeat.
  int OnBodyEnd(HttpMessage*, const uint8_t* d, uint32_t n) override {
    events.push_back("end " + std::string(reinterpret_cast<const char*>(d), n));
    return 0;
  }
  int OnInterleaved(const uint8_t* d, uint32_t n, uint32_t remaining) override {
    events.push_back("frame " + std::to_string(n) + " " + std::to_string(remaining));
    (void)d;
    return 0;
  }
  std::vector<std::string> events;
  std::vector<MessageRef> messages;
  int message_result = 0;
};

int Feed(HttpMessageParser* p, const std::string& s) {
  // The length comes from the string's size, so zero bytes inside a frame are fed like any others.
  return p->Feed(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
}

// Has no "Content-Length", so its body is empty and the end event follows the message directly.
const std::string kRangeRequest = "GET /x.wmv HTTP/1.1\r\nRange: bytes=100-\r\n\r\n";

TEST(HttpMessageParserTest, RequestWithRangeGivesOneGetWithItsHeader) {
  RecordingSink sink;
  HttpMessageParser p;
  p.set_sink(&sink);
  EXPECT_EQ(Feed(&p, kRangeRequest), 0);
  EXPECT_EQ(sink.events, (std::vector<std::string>{"message 1 2 /x.wmv", "end "}));
  ASSERT_EQ(sink.messages.size(), 1u);
  EXPECT_EQ(sink.messages[0]->GetHeader("Range"), "bytes=100-");
}

TEST(HttpMessageParserTest, RequestSplitAtEveryByteGivesTheSameEvents) {
  RecordingSink whole;
  HttpMessageParser p;
  p.set_sink(&whole);
  // Holds a GET, a POST with a 5-byte body, a frame with 2 payload bytes and a response. The '$'
  // in X-A must stay header text even when a block starts with it. The frame header is built with
  // an explicit length because its zero bytes would end a C string, and "ab" is a separate literal
  // because the hex escape would otherwise swallow both letters.
  const std::string text = kRangeRequest + "POST /b HTTP/1.1\r\nContent-Length: 5\r\nX-A: $dollar\r\n\r\nhello" +
                           "$" + std::string("\x00\x00\x02", 3) + "ab" + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(Feed(&p, text), 0);
  // Runs from 1 to size - 1, so both pieces have at least one byte.
  for (size_t cut = 1; cut < text.size(); ++cut) {
    RecordingSink split;
    HttpMessageParser q;
    q.set_sink(&split);
    ASSERT_EQ(Feed(&q, text.substr(0, cut)), 0) << cut;
    ASSERT_EQ(Feed(&q, text.substr(cut)), 0) << cut;
    // Body parts may come in two pieces; the messages and their order may not change.
    std::vector<std::string> heads_whole, heads_split;
    // Only the head events are compared: a cut inside "hello" turns one end event into a part and
    // an end, and a cut frame is reported in more pieces.
    for (auto& e : whole.events) if (e.rfind("message", 0) == 0) heads_whole.push_back(e);
    for (auto& e : split.events) if (e.rfind("message", 0) == 0) heads_split.push_back(e);
    EXPECT_EQ(heads_split, heads_whole) << cut;
    ASSERT_EQ(split.messages.size(), 3u) << cut;
    EXPECT_EQ(split.messages[1]->GetHeader("X-A"), "$dollar") << cut;
  }
  // One byte at a time.
  RecordingSink bytes;
  HttpMessageParser r;
  r.set_sink(&bytes);
  // Every token, the frame header and the body now span many Feed calls, so anything not kept in
  // the parser's members would be lost.
  for (char c : text) ASSERT_EQ(Feed(&r, std::string(1, c)), 0);
  EXPECT_EQ(bytes.messages.size(), 3u);
}

// "GE" stops inside a known prefix, "get" shows that case matters, and "HTTP" followed by a blank
// is a method word and not the start of a response.
TEST(HttpMessageParserTest, MethodWordsGiveTheirCodesAndClasses) {
  struct Case {
    std::string word;
    uint32_t code;
    HttpMessageKind kind;
  } cases[] = {
      {"GET", kMethodGet, HttpMessageKind::kHttpRequest},   {"PUT", kMethodPut, HttpMessageKind::kHttpRequest},
      {"POST", kMethodPost, HttpMessageKind::kHttpRequest}, {"HEAD", kMethodHead, HttpMessageKind::kHttpRequest},
      {"GE", kMethodOther, HttpMessageKind::kHttpRequest},  {"get", kMethodOther, HttpMessageKind::kHttpRequest},
      {"PAUSE", kMethodOther, HttpMessageKind::kHttpRequest},
      {"HTTP", kMethodOther, HttpMessageKind::kHttpRequest},
      {"OPTIONS", kMethodOptions, HttpMessageKind::kRtspRequest},
      {"DESCRIBE", kMethodDescribe, HttpMessageKind::kRtspRequest},
      {"TEARDOWN", kMethodTeardown, HttpMessageKind::kRtspRequest},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    HttpMessageParser p;
    p.set_sink(&sink);
    ASSERT_EQ(Feed(&p, c.word + " /a HTTP/1.1\r\n\r\n"), 0) << c.word;
    ASSERT_EQ(sink.messages.size(), 1u) << c.word;
    EXPECT_EQ(sink.messages[0]->code, c.code) << c.word;
    EXPECT_EQ(sink.messages[0]->Kind(), c.kind) << c.word;
    EXPECT_EQ(sink.messages[0]->url, "/a") << c.word;
  }
}

TEST(HttpMessageParserTest, ResponsesBodiesAndFrames) {
  RecordingSink sink;
  HttpMessageParser p;
  p.set_sink(&sink);
  // Two complete messages in one block: the second must be found right behind the first.
  ASSERT_EQ(Feed(&p, "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n"), 0);
  // Two of the five body bytes are held back, which gives a part now and the end with the next
  // call.
  ASSERT_EQ(Feed(&p, "PUT /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc"), 0);
  ASSERT_EQ(Feed(&p, "de"), 0);
  // Eight bytes: '$', one byte, the length 4 in two bytes, then the payload. The size is passed
  // because of the zero bytes.
  ASSERT_EQ(Feed(&p, std::string("$\x00\x00\x04wxyz", 8)), 0);
  // An RTSP response without a length has an empty body, so its end event comes at once.
  ASSERT_EQ(Feed(&p, "RTSP/1.0 404 Not Found\r\nCSeq: 1\r\n\r\n"), 0);
  // 4294967295 is kFrameHeaderRemaining, reported once for each of the four frame header bytes.
  // The payload then comes in one piece with 0 left.
  EXPECT_EQ(sink.events, (std::vector<std::string>{
                             "message 1 2 /1", "end ", "message 1 2 /2", "end ", "message 1 7 /b", "part abc",
                             "end de", "frame 1 4294967295", "frame 1 4294967295", "frame 1 4294967295",
                             "frame 1 4294967295", "frame 4 0", "message 2 404 ", "end "}));
  EXPECT_EQ(sink.messages.back()->GetHeader("CSeq"), "1");
}

TEST(HttpMessageParserTest, BadBytesAndOversizedHeadsFailForGood) {
  const std::string cases[] = {
      "GET /a HTTP/1.1\r\nX: a\x01b\r\n\r\n",                              // control byte in a value
      "GET /a\tHTTP/1.1\r\n\r\n",                                          // tab in the target
      "GET /" + std::string(kMaxHttpTokenBytes, 'a') + " HTTP/1.1\r\n\r\n",  // target over the token
      [] {
        std::string s = "GET / HTTP/1.1\r\n";
        // The <= makes 101 header lines, one above the limit, and they are short enough to stay
        // far below the other two limits.
        for (uint32_t i = 0; i <= kMaxHttpHeaderCount; ++i) s += "H" + std::to_string(i) + ": v\r\n";
        return s + "\r\n";
      }(),
      [] {
        std::string s = "GET / HTTP/1.1\r\n";
        while (s.size() <= kMaxHttpHeadBytes) s += "X: " + std::string(1000, 'v') + "\r\n";
        return s;
      }(),
  };
  for (const std::string& text : cases) {
    RecordingSink sink;
    HttpMessageParser p;
    p.set_sink(&sink);
    EXPECT_EQ(Feed(&p, text), -1) << text.substr(0, 40);
    EXPECT_TRUE(p.failed());
    // A well-formed request after the failure is refused too, since the error state lasts until
    // Init.
    EXPECT_EQ(Feed(&p, "GET /ok HTTP/1.1\r\n\r\n"), -1);
    EXPECT_TRUE(sink.messages.empty());
  }
}

// The refused call must leave the parser untouched: the same bytes parse normally once a sink is
// set.
TEST(HttpMessageParserTest, NoSinkConsumesNothing) {
  HttpMessageParser p;
  EXPECT_EQ(Feed(&p, kRangeRequest), -2);
  RecordingSink sink;
  p.set_sink(&sink);
  EXPECT_EQ(Feed(&p, kRangeRequest), 0);
  EXPECT_EQ(sink.messages.size(), 1u);
}

TEST(HttpMessageTest, HeadersPragmasAndRanges) {
  // Lives on the stack, so it must not be handed to a MessageRef, whose last Release would delete
  // it.
  HttpResponse r;
  r.SetHeader("Pragma", "a");
  r.SetHeader("Date", " Thu, 01 Jan 1970 00:00:00 GMT");
  r.SetHeader("Pragma", "b");
  r.SetHeader("Content-Type", "text/plain");
  r.code = 200;
  EXPECT_EQ(r.ResponseText(""),
            "HTTP/1.1 200 \r\nContent-Type: text/plain\r\nDate:  Thu, 01 Jan 1970 00:00:00 GMT\r\n"
            "Pragma: a\r\nPragma: b\r\n\r\n");
  EXPECT_EQ(r.content_length, kUnknownLength);

  struct RangeCase {
    const char* value;
    uint64_t first, last, total;
  } ranges[] = {
      {"bytes 0-99/1000", 0, 99, 1000},
      {"bytes 5-", 5, kUnknownLength, kUnknownLength},
      {"bytes", kUnknownLength, kUnknownLength, kUnknownLength},  // nothing after the word
      {"none", kUnknownLength, kUnknownLength, kUnknownLength},
  };
  for (const RangeCase& c : ranges) {
    HttpResponse m;
    m.SetHeader("Content-Range", c.value);
    EXPECT_EQ(m.range_first, c.first) << c.value;
    EXPECT_EQ(m.range_last, c.last) << c.value;
    EXPECT_EQ(m.range_total, c.total) << c.value;
  }
  MessageRef req = CreateRequest("DESCRIBE");
  req->url = "rtsp://h/x";
  // The spelling with a small l also sets the length, and the header is written back as it was
  // given.
  req->SetHeader("Content-length", "12");
  EXPECT_EQ(req->content_length, 12u);
  EXPECT_EQ(req->RequestText(), "DESCRIBE rtsp://h/x HTTP/1.1\r\nContent-length: 12\r\n\r\n");
  EXPECT_EQ(HttpDate(0), " Thu, 01 Jan 1970 00:00:00 GMT");
  // A second date with a different weekday, month and time checks the fields that 0 leaves at
  // their first values.
  EXPECT_EQ(HttpDate(1700000000), " Tue, 14 Nov 2023 22:13:20 GMT");
}

}  // namespace
}  // namespace miravo
