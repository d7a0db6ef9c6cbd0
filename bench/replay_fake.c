/* A fast stand-in for one of the HTTP fakes in load figures: it answers recorded requests with
 * the recorded answers, each after a fixed latency, so that the server under test, not the fake,
 * is what a benchmark measures. One thread, epoll, keep-alive, TCP_NODELAY; a request waits on a
 * timer (never a busy loop), and since every request waits the same time the timers fire in
 * arrival order.
 *
 *   replay_fake RECORDING LATENCY_MS [PORT]
 *
 * RECORDING holds records of four parts: a 32-bit big-endian length and the key
 * ("METHOD TARGET\n" then the request body), a 32-bit big-endian length and the whole answer as
 * it went out (status line, headers, body). bench/timed_fake.py writes it. A request with no
 * recorded answer gets 404 and is counted as a miss (the first few are shown on stderr).
 * Prints "PORT <n>" once listening. Control requests, answered at once and not counted:
 *   GET /_replay/stats    {"requests": n, "misses": n, "peak_in_flight": n}
 *   POST /_replay/reset   zeroes the counters */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_FDS 65536
#define MAX_HEAD 65536

struct entry {
  const char* key;
  size_t key_len;
  const char* answer;
  size_t answer_len;
};

struct conn {
  unsigned gen;  /* bumped on close, so that a pending answer for a closed connection is dropped */
  int open;
  char* in;
  size_t in_len, in_cap;
  size_t request_len; /* bytes of `in` taken by the request being answered; 0: none */
  const char* out;
  size_t out_len, out_off;
  char own[256]; /* answers made here (misses, control) */
};

struct pending {
  int fd;
  unsigned gen;
  double due;
  const char* answer;
  size_t answer_len;
};

static struct entry* entries;
static size_t n_entries;
static struct conn conns[MAX_FDS];
static struct pending* queue; /* ring buffer */
static size_t q_head, q_len, q_cap;
static int epfd;
static double latency_s;
static long requests, misses, in_flight, peak_in_flight;

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int cmp_key(const char* a, size_t al, const char* b, size_t bl) {
  if (al != bl) return al < bl ? -1 : 1;
  return memcmp(a, b, al);
}

static int cmp_entry(const void* x, const void* y) {
  const struct entry* a = x;
  const struct entry* b = y;
  return cmp_key(a->key, a->key_len, b->key, b->key_len);
}

static uint32_t get32(const unsigned char* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void load(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    perror(path);
    exit(2);
  }
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char* data = malloc((size_t)size + 1);
  if (!data || fread(data, 1, (size_t)size, f) != (size_t)size) {
    fprintf(stderr, "replay_fake: cannot read %s\n", path);
    exit(2);
  }
  fclose(f);
  size_t cap = 1024, at = 0;
  entries = malloc(cap * sizeof *entries);
  while (at + 4 <= (size_t)size) {
    size_t kl = get32(data + at);
    if (at + 4 + kl + 4 > (size_t)size) break;
    size_t al = get32(data + at + 4 + kl);
    if (at + 8 + kl + al > (size_t)size) break;
    if (n_entries == cap) entries = realloc(entries, (cap *= 2) * sizeof *entries);
    entries[n_entries++] = (struct entry){(const char*)data + at + 4, kl,
                                          (const char*)data + at + 8 + kl, al};
    at += 8 + kl + al;
  }
  if (at != (size_t)size) {
    fprintf(stderr, "replay_fake: %s is cut short\n", path);
    exit(2);
  }
  /* A key recorded more than once (a repeated read) keeps one of its answers. */
  qsort(entries, n_entries, sizeof *entries, cmp_entry);
}

static const struct entry* find(const char* key, size_t len) {
  size_t lo = 0, hi = n_entries;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    int c = cmp_key(key, len, entries[mid].key, entries[mid].key_len);
    if (c == 0) return &entries[mid];
    if (c < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return NULL;
}

static void close_conn(int fd) {
  struct conn* c = &conns[fd];
  close(fd);
  free(c->in);
  unsigned gen = c->gen + 1;
  memset(c, 0, sizeof *c);
  c->gen = gen;
}

static void watch(int fd, unsigned events) {
  struct epoll_event ev = {.events = events, .data.fd = fd};
  epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
}

static void try_request(int fd);

/* Writes what is left of the answer; once it is out, the next request may be read. */
static void flush_out(int fd) {
  struct conn* c = &conns[fd];
  while (c->out_off < c->out_len) {
    ssize_t w = send(fd, c->out + c->out_off, c->out_len - c->out_off, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        watch(fd, EPOLLIN | EPOLLOUT);
        return;
      }
      close_conn(fd);
      return;
    }
    c->out_off += (size_t)w;
  }
  watch(fd, EPOLLIN);
  c->out = NULL;
  c->out_len = c->out_off = 0;
  memmove(c->in, c->in + c->request_len, c->in_len - c->request_len);
  c->in_len -= c->request_len;
  c->request_len = 0;
  try_request(fd);
}

static void answer_now(int fd, const char* answer, size_t len) {
  struct conn* c = &conns[fd];
  c->out = answer;
  c->out_len = len;
  c->out_off = 0;
  flush_out(fd);
}

static void own_answer(int fd, int status, const char* reason, const char* body) {
  struct conn* c = &conns[fd];
  int n = snprintf(c->own, sizeof c->own,
                   "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\n"
                   "Content-Length: %zu\r\n\r\n%s",
                   status, reason, strlen(body), body);
  answer_now(fd, c->own, (size_t)n);
}

static void enqueue(int fd, const char* answer, size_t len) {
  if (q_len == q_cap) {
    size_t cap = q_cap ? q_cap * 2 : 1024;
    struct pending* q = malloc(cap * sizeof *q);
    for (size_t i = 0; i < q_len; ++i) q[i] = queue[(q_head + i) % q_cap];
    free(queue);
    queue = q;
    q_cap = cap;
    q_head = 0;
  }
  queue[(q_head + q_len++) % q_cap] =
      (struct pending){fd, conns[fd].gen, now_s() + latency_s, answer, len};
  if (++in_flight > peak_in_flight) peak_in_flight = in_flight;
}

static size_t header_value(const char* head, size_t head_len, const char* name, char* out,
                           size_t out_size) {
  size_t nl = strlen(name);
  for (const char* p = head; p < head + head_len;) {
    const char* eol = memmem(p, (size_t)(head + head_len - p), "\r\n", 2);
    if (!eol) break;
    if ((size_t)(eol - p) > nl && p[nl] == ':' && strncasecmp(p, name, nl) == 0) {
      const char* v = p + nl + 1;
      while (v < eol && (*v == ' ' || *v == '\t')) ++v;
      size_t n = (size_t)(eol - v) < out_size - 1 ? (size_t)(eol - v) : out_size - 1;
      memcpy(out, v, n);
      out[n] = 0;
      return n;
    }
    p = eol + 2;
  }
  return 0;
}

/* Takes the request at the front of the input once it is whole. */
static void try_request(int fd) {
  struct conn* c = &conns[fd];
  if (!c->open || c->request_len || c->out) return;
  char* end = memmem(c->in, c->in_len, "\r\n\r\n", 4);
  if (!end) {
    if (c->in_len > MAX_HEAD) close_conn(fd);
    return;
  }
  size_t head_len = (size_t)(end - c->in) + 2; /* through the last header's CRLF */
  char value[64];
  size_t body_len = 0;
  if (header_value(c->in, head_len, "Content-Length", value, sizeof value)) {
    body_len = strtoul(value, NULL, 10);
  }
  char* line_end = memmem(c->in, head_len, "\r\n", 2);
  char* sp1 = memchr(c->in, ' ', (size_t)(line_end - c->in));
  char* sp2 = sp1 ? memchr(sp1 + 1, ' ', (size_t)(line_end - sp1 - 1)) : NULL;
  if (!sp2) {
    close_conn(fd);
    return;
  }
  size_t body_at = head_len + 2;
  if (c->in_len < body_at + body_len) {
    if (header_value(c->in, head_len, "Expect", value, sizeof value) &&
        strcasecmp(value, "100-continue") == 0 && c->in_len == body_at) {
      static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)send(fd, cont, sizeof cont - 1, MSG_NOSIGNAL);
    }
    return;
  }
  c->request_len = body_at + body_len;

  /* The key: "METHOD TARGET\n" and the body, put together in place of the head's tail. */
  size_t ml = (size_t)(sp1 - c->in), tl = (size_t)(sp2 - sp1 - 1);
  char* key = malloc(ml + 1 + tl + 1 + body_len);
  memcpy(key, c->in, ml);
  key[ml] = ' ';
  memcpy(key + ml + 1, sp1 + 1, tl);
  key[ml + 1 + tl] = '\n';
  memcpy(key + ml + 2 + tl, c->in + body_at, body_len);
  size_t key_len = ml + 2 + tl + body_len;

  if (tl >= 9 && memcmp(sp1 + 1, "/_replay/", 9) == 0) {
    free(key);
    if (memcmp(sp1 + 1, "/_replay/reset", 14) == 0) {
      requests = misses = peak_in_flight = 0;
      peak_in_flight = in_flight;
      own_answer(fd, 200, "OK", "{}");
    } else {
      char body[160];
      snprintf(body, sizeof body, "{\"requests\": %ld, \"misses\": %ld, \"peak_in_flight\": %ld}",
               requests, misses, peak_in_flight);
      own_answer(fd, 200, "OK", body);
    }
    return;
  }
  ++requests;
  const struct entry* e = find(key, key_len);
  if (e) {
    enqueue(fd, e->answer, e->answer_len);
  } else {
    if (++misses <= 5) {
      fprintf(stderr, "replay_fake: no recorded answer for %.*s\n",
              (int)(key_len < 300 ? key_len : 300), key);
    }
    static const char miss[] =
        "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 31\r\n\r\n"
        "{\"errors\": [\"nothing recorded\"]}";
    enqueue(fd, miss, sizeof miss - 1);
  }
  free(key);
}

static void on_readable(int fd) {
  struct conn* c = &conns[fd];
  for (;;) {
    if (c->in_cap - c->in_len < 4096) {
      c->in_cap = c->in_cap ? c->in_cap * 2 : 16384;
      c->in = realloc(c->in, c->in_cap);
    }
    ssize_t r = recv(fd, c->in + c->in_len, c->in_cap - c->in_len, 0);
    if (r > 0) {
      c->in_len += (size_t)r;
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    close_conn(fd);
    return;
  }
  try_request(fd);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: replay_fake RECORDING LATENCY_MS [PORT]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  load(argv[1]);
  latency_s = atof(argv[2]) / 1000.0;
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {.sin_family = AF_INET,
                             .sin_port = htons((uint16_t)(argc > 3 ? atoi(argv[3]) : 0)),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (bind(lfd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(lfd, 1024) != 0) {
    perror("replay_fake: bind");
    return 2;
  }
  socklen_t alen = sizeof addr;
  getsockname(lfd, (struct sockaddr*)&addr, &alen);
  printf("PORT %d\n", ntohs(addr.sin_port));
  fflush(stdout);

  epfd = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = lfd};
  epoll_ctl(epfd, EPOLL_CTL_ADD, lfd, &ev);
  struct epoll_event events[256];
  for (;;) {
    int timeout = -1;
    if (q_len > 0) {
      double wait = queue[q_head].due - now_s();
      timeout = wait <= 0 ? 0 : (int)(wait * 1000.0) + 1;
    }
    int n = epoll_wait(epfd, events, 256, timeout);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        int cfd;
        while ((cfd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          if (cfd >= MAX_FDS) {
            close(cfd);
            continue;
          }
          setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          conns[cfd].open = 1;
          struct epoll_event cev = {.events = EPOLLIN, .data.fd = cfd};
          epoll_ctl(epfd, EPOLL_CTL_ADD, cfd, &cev);
        }
        continue;
      }
      if (!conns[fd].open) continue;
      if (events[i].events & EPOLLOUT) flush_out(fd);
      if (conns[fd].open && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) on_readable(fd);
    }
    const double now = now_s();
    while (q_len > 0 && queue[q_head].due <= now) {
      struct pending p = queue[q_head];
      q_head = (q_head + 1) % q_cap;
      --q_len;
      --in_flight;
      if (conns[p.fd].open && conns[p.fd].gen == p.gen) answer_now(p.fd, p.answer, p.answer_len);
    }
  }
}
