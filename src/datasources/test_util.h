// Helpers shared by the record tests: reading test data, and loading YAML output back with
// PyYAML (what Salt uses) into a Value for comparison.
//
// Thread-safety: test-only helpers, not for concurrent use.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "codec/json_reader.h"
#include "codec/value.h"

namespace varnhold::datasources::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string TestData(std::string_view name) {
  return ReadFile(std::string(VH_SOURCE_DIR) + "/src/datasources/testdata/" + std::string(name));
}

// The YAML text as PyYAML's safe loader reads it, re-encoded as JSON and parsed into a Value;
// a null Value with `ok` false when PyYAML fails.
inline codec::Value LoadYaml(const std::string& yaml, bool& ok) {
  ok = false;
  char path[] = "/tmp/vh_yaml_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  const bool written = write(fd, yaml.data(), yaml.size()) == static_cast<ssize_t>(yaml.size());
  close(fd);
  std::string out;
  if (written) {
    const std::string cmd =
        std::string(
            "/usr/bin/python3 -c 'import yaml,json,sys; "
            "print(json.dumps(yaml.safe_load(open(sys.argv[1])), default=str))' ") +
        path;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[65536];
      std::size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ok = pclose(p) == 0;
    }
  }
  unlink(path);
  if (!ok) return {};
  auto v = codec::ParseJson(out);
  ok = v.has_value();
  return ok ? std::move(*v) : codec::Value();
}

}  // namespace varnhold::datasources::testing
