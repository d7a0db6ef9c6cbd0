/*
 * Checks once whether /run/systemd/system is a directory and caches the answer.
 */
#include "conf/conf.h"

#include <sys/stat.h>

namespace varnhold::conf {

bool IsSystemd() {
  static const bool systemd = [] {
    struct stat st {};
    return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
  }();
  return systemd;
}

}  // namespace varnhold::conf
