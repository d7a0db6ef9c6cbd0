/*
 * Talks HTTP to the server's metrics endpoint and reads the scraped text back. HttpRequest writes
 * a request by hand over IPv4 TCP and splits the raw answer into status, head and body.
 * MetricsAddress pulls the endpoint address out of the server log. ParseScrapes passes the texts
 * to a Python script through temporary files and RunProc, and rebuilds Scrape maps from its
 * output; Sum then queries those maps by name and labels.
 */
#include "e2e/scrape.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "e2e/proc.h"

namespace varnhold::e2e {

HttpAnswer HttpRequest(const std::string& address, std::string_view method, std::string_view path,
                       std::string_view body, const std::vector<std::string>& headers) {
  HttpAnswer out;
  const auto colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  // Only a dotted IPv4 literal is accepted; anything else returns the status-0 answer.
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) return out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  // Each send or recv gives up after 20 s, so a stalled server ends the request with whatever was
  // read so far.
  timeval tv{.tv_sec = 20, .tv_usec = 0};  // only catches a hang
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    // A body the caller encoded in chunks goes with HTTP/1.1, which has them.
    const bool chunked = std::any_of(headers.begin(), headers.end(), [](const std::string& h) {
      return h.starts_with("Transfer-Encoding:");
    });
    // Both forms make the server close after its answer, so reading to end-of-file marks where the
    // answer ends.
    std::string req = std::string(method) + " " + std::string(path) +
                      (chunked ? " HTTP/1.1\r\nConnection: close" : " HTTP/1.0") +
                      "\r\nHost: " + address + "\r\n";
    for (const std::string& h : headers) req += h + "\r\n";
    if (!body.empty() && !chunked) {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n";
    req += body;
    // A server may refuse a body before it is all sent and close: its answer is read all the same.
    for (std::size_t sent = 0; sent < req.size();) {
      const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      // A failed send stops sending, but the receive loop still runs.
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const auto end = got.find("\r\n\r\n");
  if (!got.starts_with("HTTP/1.") || end == std::string::npos) return out;
  // The status code starts at offset 9: "HTTP/1.1 200 OK" gives 200. The head excludes the blank
  // line, and the body is everything after it.
  out.status = std::stoi(got.substr(9, 3));
  out.head = got.substr(0, end);
  out.body = got.substr(end + 4);
  return out;
}

std::string MetricsAddress(const std::string& server_log) {
  // The regex is compiled once and the first match wins; group 1 is the host:port.
  static const std::regex re(R"(Serving metrics on http://([0-9.]+:[0-9]+)/metrics)");
  std::smatch m;
  return std::regex_search(server_log, m, re) ? m[1].str() : "";
}

double Scrape::Sum(std::string_view name, const std::vector<std::string>& labels) const {
  double sum = 0;
  // lower_bound finds the first key that starts with "name{". The brace keeps "foo" from also
  // matching "foo_total{...}".
  const std::string prefix = std::string(name) + "{";
  for (auto it = samples.lower_bound(prefix); it != samples.end() && it->first.starts_with(prefix);
       ++it) {
    bool all = true;
    for (const auto& l : labels) {
      const auto at = it->first.find(l);
      // A whole label: preceded by '{' or ',' and followed by ',' or '}'.
      all = all && at != std::string::npos &&
            (it->first[at - 1] == '{' || it->first[at - 1] == ',') &&
            (it->first[at + l.size()] == ',' || it->first[at + l.size()] == '}');
    }
    // With outcome="bad_request" and the key varnhold_queries_total{outcome="bad_request"}, the
    // label sits after '{' and before '}', so the sample is added. With no labels, every sample of
    // that name is summed.
    if (all) sum += it->second;
  }
  return sum;
}

std::vector<Scrape> ParseScrapes(const std::vector<std::string>& texts) {
  TempDir dir;
  // Text i is written to scrape<i> in the temporary directory and passed as an argument in order.
  std::vector<std::string> argv = {"/usr/bin/python3", SourceDir() + "/tests/e2e/parse_metrics.py"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    argv.push_back(dir / ("scrape" + std::to_string(i)));
    WriteFile(argv.back(), texts[i]);
  }
  const ProcResult r = RunProc(argv, {.timeout = std::chrono::seconds(60)});
  if (r.status != 0) throw std::runtime_error("prometheus_client rejects a scrape: " + r.err);
  // Starts with one Scrape, and each "---" line opens the next, so output for two texts has two
  // "---" lines and three entries, the last of which is popped.
  std::vector<Scrape> out(1);
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line == "---") {
      out.emplace_back();
    } else if (line.starts_with("# family ")) {
      // A "# family NAME TYPE" line: the name runs from offset 9 to the next space, and the type
      // is the rest.
      const auto sp = line.find(' ', 9);
      out.back().families[line.substr(9, sp - 9)] = line.substr(sp + 1);
    } else {
      // Any other line is split at its last space: the sample key on the left, and the value
      // parsed by std::stod.
      const auto sp = line.rfind(' ');
      out.back().samples[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
    }
  }
  out.pop_back();  // after the last "---"
  return out;
}

}  // namespace varnhold::e2e
