// Peak memory of one 50 MiB response decode, as the client does it: the message is read from a
// file into memory, then decoded. Prints the process's peak resident size against the message.
//   socketmsg_peak gen <file>      writes the message
//   socketmsg_peak decode <file>   reads and decodes it (borrowed input: one copy), prints figures
//   socketmsg_peak owned <file>    the same, the value taking over the read buffer
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "socketmsg_message.h"

namespace {

long PeakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s gen|decode <file>\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "gen") == 0) {
    auto r = varnhold::bench::BigDataResponse(varnhold::bench::k50MB);
    const std::string msg = r.MarshalBinary().bytes;
    std::ofstream(argv[2], std::ios::binary).write(msg.data(), static_cast<long>(msg.size()));
    return 0;
  }
  const long base = PeakKiB();
  std::ifstream in(argv[2], std::ios::binary);
  in.seekg(0, std::ios::end);
  std::string msg(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(msg.data(), static_cast<long>(msg.size()));
  const std::size_t size = msg.size();
  const bool owned = std::strcmp(argv[1], "owned") == 0;
  varnhold::socketmsg::Response r;
  if (!(owned ? r.UnmarshalOwnedBinary(std::move(msg)) : r.UnmarshalBinary(msg))) {
    std::fprintf(stderr, "decode failed\n");
    return 1;
  }
  const long peak = PeakKiB();
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf(
      "%s decode: message %.1f MiB, data value %zu bytes; peak RSS %.1f MiB (%.1f MiB before "
      "reading), %.2fx the message (%.2fx above the start)\n",
      owned ? "owned" : "borrowed", mib, r.Find("data")->value().size(),
      static_cast<double>(peak) / 1024, static_cast<double>(base) / 1024,
      static_cast<double>(peak) / 1024 / mib, static_cast<double>(peak - base) / 1024 / mib);
  return 0;
}
