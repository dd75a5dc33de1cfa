/*
 * Checks the server over plain blocking sockets, comparing replies byte for byte with literal text
 * so that no HTTP client can hide a difference. Each test sets routes, sends raw requests, reads
 * the replies and then looks at what was recorded. Reading the reply first matters, because it
 * proves that the server thread has already stored the request.
 */
#include "testing/http_fixture/http_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace miravo::testing {
namespace {

class HttpFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server_.port());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
  }

  // Reads until `want` bytes arrived or the peer closed.
  static std::string Read(int fd, size_t want) {
    std::string got;
    char buf[4096];
    while (got.size() < want) {
      // Blocks while the connection stays open, so `want` must not exceed what the server will
      // send. One recv may return more than `want`, and such extra bytes then fail the comparison.
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  // GoogleTest builds a new fixture object for each test, so routes, requests and connection
  // numbers start afresh.
  HttpFixture server_;
};

TEST_F(HttpFixtureTest, ServesRoutesInOrderOnOneConnectionAndRecordsThem) {
  HttpFixtureRoute route;
  route.status = 500;
  route.reason = "Oops";
  route.headers = {{"X-Test", "1"}};
  route.body = "bad";
  server_.Set("/b", route);
  server_.SetBody("/a", "hello");
  int fd = Connect();
  // Both requests travel in one send, so the second already waits in the server's buffer while the
  // first is answered.
  const std::string two = "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(fd, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
  const std::string want =
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
      "HTTP/1.1 500 Oops\r\nContent-Length: 3\r\nX-Test: 1\r\n\r\nbad";
  EXPECT_EQ(Read(fd, want.size()), want);
  close(fd);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/b");
  EXPECT_EQ(requests[1].connection, 1);
  ASSERT_EQ(requests[1].headers.size(), 1u);
  EXPECT_EQ(requests[1].headers[0].second, "x");
}

TEST_F(HttpFixtureTest, StallsAfterTheGivenBytesAndAnswers404WithoutARoute) {
  HttpFixtureRoute route;
  route.body = "0123456789";
  route.stall_after = 4;
  server_.Set("/slow", route);
  int fd = Connect();
  const std::string missing = "GET /none HTTP/1.1\r\n\r\n";
  ASSERT_GT(send(fd, missing.data(), missing.size(), 0), 0);
  // The 404 carries a length and keeps the connection open, which lets the next request use the
  // same socket.
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(Read(fd, not_found.size()), not_found);
  const std::string slow = "GET /slow HTTP/1.1\r\n\r\n";
  ASSERT_GT(send(fd, slow.data(), slow.size(), 0), 0);
  // The length names the full 10 bytes although only the first 4 follow.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123";
  EXPECT_EQ(Read(fd, head.size()), head);
  close(fd);
  server_.Stop();  // returns although the stalled connection never finished
  EXPECT_EQ(server_.RequestPaths(), (std::vector<std::string>{"/none", "/slow"}));
}

TEST_F(HttpFixtureTest, RecordsABodyThatArrivesAfterItsHeadAndServesTheNextRequest) {
  server_.SetBody("/form", "ok");
  int fd = Connect();
  // Carries 3 of the 7 body bytes. The next send brings the other 4 with the second request right
  // behind them, so the server must cut exactly at the body's end.
  const std::string head = "POST /form HTTP/1.1\r\nContent-Length: 7\r\n\r\na=1";
  const std::string rest = "&b=2GET /form HTTP/1.1\r\n\r\n";
  ASSERT_GT(send(fd, head.data(), head.size(), 0), 0);
  ASSERT_GT(send(fd, rest.data(), rest.size(), 0), 0);
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  EXPECT_EQ(Read(fd, 2 * reply.size()), reply + reply);
  close(fd);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "a=1&b=2");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
}

}  // namespace
}  // namespace miravo::testing
