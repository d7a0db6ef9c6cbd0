/* Closed-loop load generator for a Varnhold server socket: N threads, each looping connect,
 * send one inventory request for ID, read to the end of the stream, close; for a fixed time.
 * Everything runs in this one process, so the figure is the server's, not process start-up's.
 *
 *   loadgen SOCKET ID THREADS SECONDS
 *
 * Prints "<lookups/s> <lookups> <answer bytes>" on one line; exits 1 when a lookup fails or an
 * answer differs in size from the first one. */
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static struct sockaddr_un addr;
static socklen_t addr_len;
static unsigned char request[512];
static size_t request_len;
static double stop_at;

struct worker {
  pthread_t thread;
  long lookups;
  long answer_bytes;
  int failed;
};

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static unsigned char* put32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)(v >> 24);
  p[1] = (unsigned char)(v >> 16);
  p[2] = (unsigned char)(v >> 8);
  p[3] = (unsigned char)v;
  return p + 4;
}

static unsigned char* put_pair(unsigned char* p, const char* name, const char* value) {
  size_t n = strlen(name), v = strlen(value);
  p = put32(p, (uint32_t)n);
  p = put32(p, (uint32_t)v);
  memcpy(p, name, n);
  memcpy(p + n, value, v);
  return p + n + v;
}

/* One group, one record, the pairs ("cmd", "inventory") and ("ptrn", id); no checksum. */
static void build_request(const char* id) {
  size_t pairs = (8 + 3 + 9) + (8 + 4 + strlen(id));
  size_t record = 8 + pairs, group = 8 + record;
  unsigned char* p = request;
  *p++ = 0x01;
  p = put32(p, 1);
  p = put32(p, (uint32_t)group);
  *p++ = 0x02;
  p = put32(p, 1);
  p = put32(p, (uint32_t)record);
  p = put32(p, 2);
  p = put32(p, (uint32_t)pairs);
  p = put_pair(p, "cmd", "inventory");
  p = put_pair(p, "ptrn", id);
  *p++ = 0x03;
  *p++ = 0x04;
  request_len = (size_t)(p - request);
}

static long one_lookup(char* buf, size_t cap) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, (struct sockaddr*)&addr, addr_len) != 0 ||
      write(fd, request, request_len) != (ssize_t)request_len) {
    close(fd);
    return -1;
  }
  long total = 0;
  for (;;) {
    ssize_t n = read(fd, buf, cap);
    if (n < 0) {
      total = -1;
      break;
    }
    if (n == 0) break;
    total += n;
  }
  close(fd);
  return total;
}

static void* run(void* arg) {
  struct worker* w = arg;
  size_t cap = 1 << 16;
  char* buf = malloc(cap);
  if (buf == NULL) {
    w->failed = 1;
    return NULL;
  }
  while (now_s() < stop_at) {
    long got = one_lookup(buf, cap);
    if (got <= 0 || (w->answer_bytes != 0 && got != w->answer_bytes)) {
      w->failed = 1;
      break;
    }
    w->answer_bytes = got;
    w->lookups++;
  }
  free(buf);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: loadgen SOCKET ID THREADS SECONDS\n");
    return 2;
  }
  const char* path = argv[1];
  int threads = atoi(argv[3]);
  double seconds = atof(argv[4]);
  if (strlen(argv[2]) > 400 || threads < 1 || threads > 1024 || seconds <= 0 ||
      strlen(path) >= sizeof addr.sun_path) {
    fprintf(stderr, "loadgen: bad arguments\n");
    return 2;
  }
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path, strlen(path));
  addr_len = sizeof addr;
  if (path[0] == '@') {
    addr.sun_path[0] = '\0';
    addr_len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + strlen(path));
  }
  build_request(argv[2]);
  struct worker* ws = calloc((size_t)threads, sizeof *ws);
  if (ws == NULL) return 2;
  double start = now_s();
  stop_at = start + seconds;
  for (int i = 0; i < threads; ++i) {
    if (pthread_create(&ws[i].thread, NULL, run, &ws[i]) != 0) return 2;
  }
  long lookups = 0, bytes = 0;
  int failed = 0;
  for (int i = 0; i < threads; ++i) {
    pthread_join(ws[i].thread, NULL);
    lookups += ws[i].lookups;
    failed |= ws[i].failed;
    if (ws[i].answer_bytes != 0) {
      if (bytes != 0 && bytes != ws[i].answer_bytes) failed = 1;
      bytes = ws[i].answer_bytes;
    }
  }
  double took = now_s() - start;
  printf("%.0f %ld %ld\n", (double)lookups / took, lookups, bytes);
  free(ws);
  if (failed) {
    fprintf(stderr, "loadgen: a lookup failed or an answer changed size\n");
    return 1;
  }
  return 0;
}
