#include "server/metrics_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace varnhold::server {
namespace {

int Port(const MetricsEndpoint& e) {
  return std::stoi(e.Address().substr(e.Address().rfind(':') + 1));
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the endpoint sends on `fd` after `request`, until it closes the connection (the
// poll's bound only catches a hang).
std::string Exchange(int fd, const std::string& request) {
  (void)!::write(fd, request.data(), request.size());
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

class MetricsEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    metrics::Enable(true);
    auto e = MetricsEndpoint::Bind("127.0.0.1:0");
    ASSERT_TRUE(e) << e.error().Text();
    endpoint_ = std::move(*e);
    ASSERT_TRUE(endpoint_->Start());
  }
  std::string Ask(const std::string& request) {
    return Exchange(Connect(Port(*endpoint_)), request);
  }
  std::unique_ptr<MetricsEndpoint> endpoint_;
};

// Only GET (and HEAD, which HTTP asks of every server that answers GET) of /metrics is answered
// with the exposition, a query string being ignored; any other path or method is 404, and a
// request line that is no HTTP is refused.
TEST_F(MetricsEndpointTest, AnswersByMethodAndPath) {
  const struct {
    const char* request_line;
    const char* status_line;  // nullptr: refused
    bool body;                // the exposition follows
  } cases[] = {
      // Refused (closed, or 400): and the rows after it are still served.
      {"GARBAGE", nullptr, false},
      {"GET /metrics HTTP/1.1", "HTTP/1.1 200 OK", true},
      {"GET /metrics?debug=1&x HTTP/1.1", "HTTP/1.1 200 OK", true},
      {"HEAD /metrics HTTP/1.1", "HTTP/1.1 200 OK", false},
      {"GET /metrics/ HTTP/1.1", "HTTP/1.1 404 Not Found", false},
      {"GET / HTTP/1.1", "HTTP/1.1 404 Not Found", false},
      {"POST /metrics HTTP/1.1", "HTTP/1.1 404 Not Found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_line);
    const std::string got = Ask(std::string(c.request_line) +
                                "\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    if (c.status_line == nullptr) {
      EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 400")) << got.substr(0, 200);
    } else {
      EXPECT_TRUE(got.starts_with(c.status_line)) << got.substr(0, 200);
    }
    EXPECT_EQ(got.find("# TYPE varnhold_queries_total counter") != std::string::npos, c.body)
        << got.substr(0, 200);
    if (std::string(c.request_line).starts_with("HEAD")) {
      EXPECT_NE(got.find(std::string(metrics::kContentType)), std::string::npos) << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;  // the head only
    }
  }
}

// At most 16 connections at once: one more waits unanswered (in the listen backlog) until one
// of the 16 ends, and is then served.
TEST_F(MetricsEndpointTest, ConnectionLimit) {
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(Connect(Port(*endpoint_)));
    ASSERT_GE(idle.back(), 0);
  }
  const std::string scrape = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const int waiting = Connect(Port(*endpoint_));
  ASSERT_GE(waiting, 0);
  ASSERT_EQ(::write(waiting, scrape.data(), scrape.size()), static_cast<ssize_t>(scrape.size()));
  // Unanswered while the 16 stay (a busy machine only delays an answer that should not come).
  pollfd p{waiting, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0);
  ::close(idle.back());
  idle.pop_back();
  EXPECT_TRUE(Exchange(waiting, "").starts_with("HTTP/1.1 200 OK"));
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace varnhold::server
