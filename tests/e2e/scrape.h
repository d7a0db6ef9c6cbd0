// Scraping the server's metrics endpoint in the end-to-end tests: a plain HTTP/1.0 request over
// loopback, and the scraped text read back through prometheus_client's parser (a real
// Prometheus text parser, not ours).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace varnhold::e2e {

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
};
// One request to "host:port" (IPv4) with `body` (sent with its Content-Length when not empty,
// as it is given with a "Transfer-Encoding:" line among `headers`) and the header lines
// `headers` ("Name: value"); the connection is closed after the answer.
// A server that answers before it has read the whole body still has its answer read.
HttpAnswer HttpRequest(const std::string& address, std::string_view method, std::string_view path,
                       std::string_view body = {}, const std::vector<std::string>& headers = {});

// The address the server logged as its metrics endpoint; empty when it logged none.
std::string MetricsAddress(const std::string& server_log);

struct Scrape {
  std::map<std::string, double> samples;        // `name{k="v",...}` (labels sorted) -> value
  std::map<std::string, std::string> families;  // family name -> type
  // The sum of the samples named `name` whose labels include every `k="v"` of `labels`.
  double Sum(std::string_view name, const std::vector<std::string>& labels = {}) const;
};
// Each text parsed by prometheus_client; throws std::runtime_error with the parser's complaint
// when one does not parse.
std::vector<Scrape> ParseScrapes(const std::vector<std::string>& texts);

}  // namespace varnhold::e2e
