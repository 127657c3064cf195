/* The floor for `ledrix ping`: the least a client can do to send the same
 * request. It reads the discovery file with a naive scan (no JSON parser),
 * sends "GET /v1/ping" with the same headers over a raw TCP socket, reads the
 * reply up to its Content-Length and prints the body and a line feed.
 * Exit status: 0 for a 2xx reply, 1 for another status, 3 when anything
 * fails before a reply arrives. */
#define _DEFAULT_SOURCE
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef LEDRIX_APP_IDENTIFIER
#define LEDRIX_APP_IDENTIFIER "app.ledrix.desktop"
#endif

static int fail(const char *what) {
  fprintf(stderr, "bench_raw_ping: %s\n", what);
  return 3;
}

static int write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* Points just past `"key"` and the colon after it, or NULL. */
static const char *after_key(const char *json, const char *key) {
  const char *p = strstr(json, key);
  if (p == NULL) return NULL;
  p += strlen(key);
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  if (*p != ':') return NULL;
  ++p;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  return p;
}

int main(void) {
  char path[4096];
  const char *xdg = getenv("XDG_CONFIG_HOME");
  const char *home = getenv("HOME");
  int n;
  if (xdg != NULL && xdg[0] == '/') {
    n = snprintf(path, sizeof path, "%s/%s/cli.json", xdg, LEDRIX_APP_IDENTIFIER);
  } else if (home != NULL && home[0] != '\0') {
    n = snprintf(path, sizeof path, "%s/.config/%s/cli.json", home, LEDRIX_APP_IDENTIFIER);
  } else {
    return fail("no home directory");
  }
  if (n < 0 || (size_t)n >= sizeof path) return fail("path too long");

  char json[8192];
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open the discovery file");
  ssize_t got = read(fd, json, sizeof json - 1);
  close(fd);
  if (got <= 0) return fail("cannot read the discovery file");
  json[got] = '\0';

  const char *p = after_key(json, "\"port\"");
  if (p == NULL) return fail("no port");
  long port = strtol(p, NULL, 10);
  if (port <= 0 || port > 65535) return fail("bad port");
  p = after_key(json, "\"token\"");
  if (p == NULL || *p != '"') return fail("no token");
  ++p;
  const char *end = strchr(p, '"');
  if (end == NULL) return fail("bad token");
  int token_len = (int)(end - p);

  char request[8192];
  n = snprintf(request, sizeof request,
               "GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1:%ld\r\nAccept: */*\r\n"
               "Authorization: Bearer %.*s\r\n\r\n",
               port, token_len, p);
  if (n < 0 || (size_t)n >= sizeof request) return fail("token too long");

  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail("socket");
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (struct sockaddr *)&addr, sizeof addr) != 0) return fail("connect");
  if (write_all(s, request, (size_t)n) != 0) return fail("send");

  /* Read until the head is complete and the body has Content-Length bytes
   * (or, without that header, until the server closes). */
  size_t cap = 65536, len = 0, head_len = 0;
  long body_len = -1;
  char *buf = malloc(cap);
  if (buf == NULL) return fail("out of memory");
  for (;;) {
    if (head_len != 0 && body_len >= 0 && len >= head_len + (size_t)body_len) break;
    if (len + 1 >= cap) {
      cap *= 2;
      char *bigger = realloc(buf, cap);
      if (bigger == NULL) return fail("out of memory");
      buf = bigger;
    }
    ssize_t r = read(s, buf + len, cap - len - 1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail("receive");
    }
    if (r == 0) {
      if (head_len == 0) return fail("connection closed before the reply head");
      break;
    }
    len += (size_t)r;
    buf[len] = '\0';
    if (head_len == 0) {
      char *blank = strstr(buf, "\r\n\r\n");
      if (blank == NULL) continue;
      head_len = (size_t)(blank - buf) + 4;
      for (char *line = strstr(buf, "\r\n"); line != NULL && line < blank; line = strstr(line + 2, "\r\n")) {
        if (strncasecmp(line + 2, "content-length:", 15) == 0) {
          body_len = strtol(line + 2 + 15, NULL, 10);
          break;
        }
      }
    }
  }
  close(s);

  int status = 0;
  if (len < 12 || sscanf(buf, "HTTP/1.%*c %d", &status) != 1) return fail("bad status line");
  size_t body_size = len - head_len;
  if (body_len >= 0 && (size_t)body_len < body_size) body_size = (size_t)body_len;
  buf[head_len + body_size] = '\n';
  if (write_all(STDOUT_FILENO, buf + head_len, body_size + 1) != 0) return fail("write");
  return status >= 200 && status <= 299 ? 0 : 1;
}
