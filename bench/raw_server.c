/* Answers every connection with the same bytes read from a file, after reading (and ignoring)
 * the request. No decoding, no lookup, one connection at a time: the floor for the server's
 * lookups per second, and a server that costs the client benchmarks nothing.
 *
 *   raw_server SOCKET ANSWER_FILE */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: raw_server SOCKET ANSWER_FILE\n");
    return 2;
  }
  FILE* f = fopen(argv[2], "rb");
  if (f == NULL || fseek(f, 0, SEEK_END) != 0) return 1;
  long end = ftell(f);
  rewind(f);
  size_t size = end > 0 ? (size_t)end : 0;
  char* answer = malloc(size ? size : 1);
  if (answer == NULL || fread(answer, 1, size, f) != size) return 1;
  fclose(f);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  int srv = socket(AF_UNIX, SOCK_STREAM, 0);
  unlink(argv[1]);
  if (srv < 0 || bind(srv, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(srv, 64) != 0) {
    perror("raw_server");
    return 1;
  }
  for (;;) {
    int c = accept(srv, NULL, NULL);
    if (c < 0) continue;
    char req[4096];
    if (read(c, req, sizeof req) > 0) {
      size_t done = 0;
      while (done < size) {
        ssize_t n = write(c, answer + done, size - done);
        if (n <= 0) break;
        done += (size_t)n;
      }
    }
    close(c);
  }
}
