// The benchmark message: a success response whose single pair "data" carries `size` bytes of
// JSON-like text, as the server sends a large roster.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "socketmsg/response.h"

namespace varnhold::bench {

inline socketmsg::Response BigDataResponse(std::size_t size) {
  std::string data;
  data.reserve(size);
  static constexpr char kChunk[] = R"({"web0001":{"host":"10.0.0.1","user":"salt","port":22}},)";
  while (data.size() < size) data.append(kChunk, std::min(sizeof kChunk - 1, size - data.size()));
  socketmsg::Response r;
  r.Status = socketmsg::kStatusOK;
  socketmsg::ResponseRecord rec;
  rec.Pairs.push_back({"data", std::move(data)});
  socketmsg::ResponseRecordGroup g;
  g.Records.push_back(std::move(rec));
  r.RecordGroups.push_back(std::move(g));
  return r;
}

inline constexpr std::size_t k50MB = 50u << 20;

}  // namespace varnhold::bench
