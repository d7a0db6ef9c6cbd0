/* The floor for one lookup: connect, send a fixed inventory request, copy the raw answer to
 * standard output. No decoding, no JSON, no allocation beyond one buffer.
 *
 *   floor_client SOCKET MINION_ID [COUNT]
 *
 * With COUNT, the lookup is repeated COUNT times (answers are read and dropped), for measuring
 * server lookups per second. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static void put32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
}

/* One group, one record, pairs ("cmd","inventory") and ("ptrn", id); no checksum. */
static size_t build_request(unsigned char* out, const char* id) {
  size_t n = strlen(id);
  uint32_t pairs = (uint32_t)((8 + 3 + 9) + (8 + 4 + n));
  uint32_t rec = 8 + pairs, grp = 8 + rec;
  unsigned char* p = out;
  *p++ = 0x01;
  put32(p, 1), p += 4;
  put32(p, grp), p += 4;
  *p++ = 0x02;
  put32(p, 1), p += 4;
  put32(p, rec), p += 4;
  put32(p, 2), p += 4;
  put32(p, pairs), p += 4;
  put32(p, 3), p += 4;
  put32(p, 9), p += 4;
  memcpy(p, "cmdinventory", 12), p += 12;
  put32(p, 4), p += 4;
  put32(p, (uint32_t)n), p += 4;
  memcpy(p, "ptrn", 4), p += 4;
  memcpy(p, id, n), p += n;
  *p++ = 0x03;
  *p++ = 0x04;
  return (size_t)(p - out);
}

static int lookup(const char* path, const unsigned char* req, size_t len, int out_fd) {
  static char buf[1 << 16];
  struct sockaddr_un addr;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return -1;
  if (write(fd, req, len) != (ssize_t)len) return -1;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    if (out_fd >= 0 && write(out_fd, buf, (size_t)n) != n) return -1;
  }
  close(fd);
  return 0;
}

int main(int argc, char** argv) {
  static unsigned char req[8192];
  if (argc < 3 || strlen(argv[2]) > 4096) {
    fprintf(stderr, "usage: floor_client SOCKET MINION_ID [COUNT]\n");
    return 2;
  }
  size_t len = build_request(req, argv[2]);
  long count = argc > 3 ? atol(argv[3]) : 0;
  if (count <= 0) return lookup(argv[1], req, len, 1) == 0 ? 0 : 1;
  for (long i = 0; i < count; i++) {
    if (lookup(argv[1], req, len, -1) != 0) return 1;
  }
  return 0;
}
