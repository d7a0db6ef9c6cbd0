/* The floor for the server: answers every connection with the same bytes read from a file,
 * after reading (and ignoring) the request. No decoding, no lookup, one connection at a time.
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
  if (f == NULL) return 1;
  static char answer[1 << 24];
  size_t size = fread(answer, 1, sizeof answer, f);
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
