// The bounded read of a small file (a record, a secret, a configuration): a regular file only,
// never a FIFO or device that could hold the reader for ever, and never more than a cap, so a
// file that grows or is huge cannot take the memory.
//
// Thread-safety: reentrant.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/error.h"

namespace varnhold::platform {

struct SmallFile {
  std::string text;
  // Of the file opened (not of a name that may change meanwhile).
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct SmallFileOptions {
  std::size_t cap = 64 * 1024;
  bool follow_links = true;  // false: a symbolic link at the last component is refused
};

// Errors name the path and the reason; they never hold the file's contents.
Result<SmallFile> ReadSmallFile(const std::string& path, SmallFileOptions opts = {});

}  // namespace varnhold::platform
