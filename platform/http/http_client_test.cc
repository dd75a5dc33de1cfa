/*
 * Runs HttpClient against a fixture server on loopback and checks the two URL helpers on fixed
 * inputs. The fixture class starts a new server and client for each test, and Fetch gathers an
 * answer into body_ and head_ for the test to inspect. Routes are set on the server before the
 * request that needs them, and its log of paths and connections shows what the client really sent.
 * The refused-connection test builds its own client, because it needs a port where nobody listens.
 */
#include "platform/http/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/http_fixture/http_fixture.h"

namespace miravo {
namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  // The server has to be running before the client is created, since its port becomes part of the
  // origin. A failed ASSERT here keeps the test body from running, so tests may use client_
  // without a null check.
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    HttpOptions options;
    options.low_speed_limit = 1000;  // bytes/s; a stalled test transfer ends after about a
    options.low_speed_time_s = 1;    // second
    client_ = HttpClient::Create("http://127.0.0.1:" + std::to_string(server_.port()), options);
    ASSERT_NE(client_, nullptr);
  }

  // GET into `body_`; answers the result and fills `head_`.
  HttpResult Fetch(const std::string& path) {
    // Both results are cleared first, so a failed request cannot pass a test with the previous
    // answer's status or bytes.
    body_.clear();
    head_ = {};
    HttpSink sink;
    // Pieces are appended because a body may arrive in several calls. The other two callbacks stay
    // empty, so Get has to cope with unset ones.
    sink.on_data = [this](std::string_view piece) {
      body_.append(piece);
      return true;
    };
    return client_->Get(path, sink, &head_);
  }

  // Members are destroyed in reverse order, so the client goes before the server it talks to.
  testing::HttpFixture server_;
  std::unique_ptr<HttpClient> client_;
  std::string body_;
  HttpHead head_;
};

TEST_F(HttpClientTest, AnswersStatusLengthAndBodyOverOneReusedConnection) {
  server_.SetBody("/update.ini", "[FileList]\r\nFile1=a\r\n");
  server_.SetBody("/a", std::string(100000, 'x'));
  ASSERT_EQ(Fetch("/update.ini"), HttpResult::kOk);
  EXPECT_EQ(head_.status, 200);
  // The section line is 10 characters plus CRLF, 12 bytes; the entry is 7 plus CRLF, 9 bytes;
  // together 21.
  EXPECT_EQ(head_.content_length, 21u);
  EXPECT_EQ(body_, "[FileList]\r\nFile1=a\r\n");
  ASSERT_EQ(Fetch("/a"), HttpResult::kOk);
  EXPECT_EQ(body_.size(), 100000u);
  // A 404 is still kOk: the result tells whether an answer arrived whole, and the status is judged
  // separately.
  ASSERT_EQ(Fetch("/missing"), HttpResult::kOk);
  EXPECT_EQ(head_.status, 404);
  EXPECT_EQ(server_.RequestPaths(), (std::vector<std::string>{"/update.ini", "/a", "/missing"}));
  EXPECT_EQ(server_.ConnectionCount(), 1);
}

TEST_F(HttpClientTest, HandsOverARedirectWithoutFollowingIt) {
  testing::HttpFixtureRoute moved;
  moved.status = 302;
  moved.reason = "Found";
  moved.headers = {{"Location", server_.Url("/elsewhere")}};
  moved.body = "moved";
  server_.Set("/list", moved);
  server_.SetBody("/elsewhere", "other");
  ASSERT_EQ(Fetch("/list"), HttpResult::kOk);
  EXPECT_EQ(head_.status, 302);
  EXPECT_EQ(body_, "moved");
  // The log holding the first path alone shows that the target in Location was not requested.
  EXPECT_EQ(server_.RequestPaths(), std::vector<std::string>{"/list"});
}

TEST_F(HttpClientTest, AbortsAStalledTransferAtTheLowSpeedLimit) {
  testing::HttpFixtureRoute stall;
  stall.body = std::string(5000, 'y');
  stall.stall_after = 100;
  server_.Set("/slow", stall);
  EXPECT_EQ(Fetch("/slow"), HttpResult::kTransfer);
  // The bytes sent before the stall still reach the sink, so a caller must be ready to discard a
  // partial body after kTransfer.
  EXPECT_EQ(body_.size(), 100u);
}

TEST_F(HttpClientTest, AnswerWithoutLengthEndsWithTheConnection) {
  testing::HttpFixtureRoute route;
  route.body = "until close";
  route.content_length = false;
  server_.Set("/x", route);
  ASSERT_EQ(Fetch("/x"), HttpResult::kOk);
  // The length must be absent, not zero, so that an unknown length differs from an empty body.
  EXPECT_FALSE(head_.content_length.has_value());
  EXPECT_EQ(body_, "until close");
}

TEST_F(HttpClientTest, SinkAnsweringFalseAbortsAndHeadComesFirst) {
  server_.SetBody("/a", std::string(10000, 'z'));
  HttpSink sink;
  int heads = 0;
  sink.on_head = [&](const HttpHead& head) {
    ++heads;
    EXPECT_EQ(head.status, 200);
    return true;
  };
  sink.on_data = [&](std::string_view) {
    // A count of exactly one at each piece shows that the head came before the body and was not
    // repeated.
    EXPECT_EQ(heads, 1);
    return false;
  };
  EXPECT_EQ(client_->Get("/a", sink), HttpResult::kAborted);
  HttpSink refuse;
  refuse.on_head = [](const HttpHead&) { return false; };
  // An empty body has no bytes to hand to on_data, so here the abort has to come from on_head.
  server_.SetBody("/empty", "");
  EXPECT_EQ(client_->Get("/empty", refuse), HttpResult::kAborted);
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectFailure) {
  // A port that was just free: bound, not listening.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed fields leave the port at 0, which makes bind pick a free one; getsockname then reads
  // back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto client = HttpClient::Create("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  ASSERT_NE(client, nullptr);
  std::string error;
  EXPECT_EQ(client->Get("/", HttpSink{}, nullptr, &error), HttpResult::kConnect);
  EXPECT_FALSE(error.empty());
  // The socket stays open until after Get, so no other process can take the port and answer.
  close(fd);
}

TEST(HttpUrlTest, SplitsHttpAndHttpsUrlsAndRefusesOthers) {
  struct Case {
    const char* url;
    bool ok;
    const char* origin;
    const char* path;
  } cases[] = {
      {"http://example.org/update/update.ini", true, "http://example.org:80", "/update/update.ini"},
      {"HTTP://example.org:8080", true, "http://example.org:8080", "/"},
      {"https://example.org/x", true, "https://example.org:443", "/x"},
      {"http://[::1]:81/x", true, "http://[::1]:81", "/x"},
      {"ftp://example.org/x", false, "", ""},
      {"example.org/x", false, "", ""},
      {"http://user@example.org/x", false, "", ""},
      {"http://example.org:0/x", false, "", ""},
      {"http://example.org:99999/x", false, "", ""},
      {"http://example.org:/x", false, "", ""},
      {"http:///x", false, "", ""},
      {"http://example.org/a b", false, "", ""},
      {"http://example.org/a#frag", false, "", ""},
  };
  for (const Case& c : cases) {
    // The marker text lets the refused cases show that neither output was touched.
    std::string origin = "unchanged", path = "unchanged";
    EXPECT_EQ(SplitHttpUrl(c.url, &origin, &path), c.ok) << c.url;
    EXPECT_EQ(origin, c.ok ? c.origin : "unchanged") << c.url;
    EXPECT_EQ(path, c.ok ? c.path : "unchanged") << c.url;
  }
}

TEST(HttpUrlTest, EscapesWhatMayNotStandInAPath) {
  EXPECT_EQ(EscapeUrlPath("/bin/update/a.dll"), "/bin/update/a.dll");
  EXPECT_EQ(EscapeUrlPath("/a b\\c\"d"), "/a%20b/c%22d");
  // "%41" is a complete escape and stays; "%4" lacks its second digit, so its percent sign becomes
  // "%25", giving "%254".
  EXPECT_EQ(EscapeUrlPath("/%41%4"), "/%41%254");
  EXPECT_EQ(EscapeUrlPath("/\xe4\xb8\xad"), "/%E4%B8%AD");
}

}  // namespace
}  // namespace miravo
