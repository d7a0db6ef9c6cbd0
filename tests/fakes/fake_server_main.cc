// vh-fake-server SOCKET RESPONSE_FILE: answers every connection with the bytes of RESPONSE_FILE
// after reading the request. Used by the benchmarks to feed large answers to the real client.
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "fakes/fake_server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vh-fake-server SOCKET RESPONSE_FILE\n";
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::cerr << "vh-fake-server: cannot read " << argv[2] << "\n";
    return 2;
  }
  std::ostringstream body;
  body << in.rdbuf();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  varnhold::fakes::FakeServer server(argv[1], {.pieces = {{body.str(), {}}}});
  std::fprintf(stderr, "vh-fake-server: listening on %s\n", argv[1]);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
