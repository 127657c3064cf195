/* What a search or a listing found, as a count and an order-independent
 * digest, so that two tools' answers can be compared however they order
 * them:
 *
 *   bench_hits rg-json FILE DIR      rg --json output over the folder DIR:
 *                                    one (note path, line number) per match
 *   bench_hits ledrix-search FILE    a /v1/search reply: the same per hit
 *   bench_hits rg-files FILE DIR     rg --files output: one path per line
 *   bench_hits ledrix-notes FILE     a /v1/notes reply: one path per note
 *   bench_hits ledrix-list FILE      a /v1/search reply's hits in their
 *                                    order, one "PATH:LINE" a line
 *
 * Paths are taken relative to DIR and compared as they are written (the
 * generated vaults need no escapes in their paths). Prints "COUNT DIGEST"
 * (but for ledrix-list). Each mode reads its file once, front to back. */
#define _GNU_SOURCE

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static uint64_t count, digest;
static int listing; /* print each (path, line) instead */

/* Adds one (path, line) to the multiset; line 0 for a bare path. */
static void add(const char *path, size_t len, unsigned long line) {
  if (listing) {
    printf("%.*s:%lu\n", (int)len, path, line);
    return;
  }
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < len; ++i) h = (h ^ (unsigned char)path[i]) * 0x100000001b3ULL;
  h = (h ^ line) * 0x100000001b3ULL;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 32;
  digest += h;
  ++count;
}

/* The end of the JSON string whose text starts at `s`. */
static const char *string_end(const char *s, const char *end) {
  while (s < end && *s != '"') s += *s == '\\' ? 2 : 1;
  return s < end ? s : end;
}

static const char *after(const char *at, const char *end, const char *needle) {
  const size_t n = strlen(needle);
  const char *found = memmem(at, (size_t)(end - at), needle, n);
  return found == NULL ? NULL : found + n;
}

/* `after` for a walk whose `at` only moves forward: the needle found last is
 * remembered and searched for again only once `at` has passed it, so that a
 * walk with two needles reads the file once, however far apart they are. */
struct next {
  const char *needle;
  size_t len;
  int searched;
  const char *found; /* its start; NULL when there is none after the walk's `at` */
};
#define NEXT(needle) \
  { needle, sizeof needle - 1, 0, NULL }

static const char *next_after(struct next *n, const char *at, const char *end) {
  if (!n->searched || (n->found != NULL && n->found < at)) {
    n->found = memmem(at, (size_t)(end - at), n->needle, n->len);
    n->searched = 1;
  }
  return n->found == NULL ? NULL : n->found + n->len;
}

/* `path` without the folder `dir` and its "/" in front. */
static void strip(const char **path, size_t *len, const char *dir) {
  const size_t n = strlen(dir);
  if (*len > n && memcmp(*path, dir, n) == 0 && (*path)[n] == '/') {
    *path += n + 1;
    *len -= n + 1;
  }
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bench_hits rg-json|ledrix-search|ledrix-list|rg-files|ledrix-notes FILE [DIR]\n");
    return 2;
  }
  const char *mode = argv[1];
  const char *dir = argc > 3 ? argv[3] : "";
  const int fd = open(argv[2], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    perror(argv[2]);
    return 1;
  }
  const size_t size = (size_t)st.st_size;
  const char *data = "";
  if (size > 0) {
    void *map = mmap(NULL, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      perror(argv[2]);
      return 1;
    }
    data = map;
  }
  const char *const end = data + size;
  const char *at = data;

  if (strcmp(mode, "rg-json") == 0) {
    /* In rg's match records the path comes first, then the line's text,
     * then its number; an unescaped quote never occurs inside a string. */
    while ((at = after(at, end, "{\"type\":\"match\",\"data\":{\"path\":{\"text\":\"")) != NULL) {
      const char *path = at;
      const char *path_end = string_end(at, end);
      size_t len = (size_t)(path_end - path);
      const char *num = after(path_end, end, "\"line_number\":");
      if (num == NULL) break;
      strip(&path, &len, dir);
      add(path, len, strtoul(num, NULL, 10));
      at = num;
    }
  } else if (strcmp(mode, "ledrix-search") == 0 || strcmp(mode, "ledrix-list") == 0) {
    listing = strcmp(mode, "ledrix-list") == 0;
    const char *path = NULL;
    size_t len = 0;
    struct next paths = NEXT("\"relativePath\":\"");
    struct next lines = NEXT("{\"line\":");
    for (;;) {
      const char *next_path = next_after(&paths, at, end);
      const char *next_hit = next_after(&lines, at, end);
      if (next_hit == NULL) break;
      if (next_path != NULL && next_path < next_hit) {
        path = next_path;
        len = (size_t)(string_end(path, end) - path);
        at = path + len;
        continue;
      }
      if (path != NULL) add(path, len, strtoul(next_hit, NULL, 10));
      at = next_hit;
    }
  } else if (strcmp(mode, "rg-files") == 0) {
    while (at < end) {
      const char *nl = memchr(at, '\n', (size_t)(end - at));
      if (nl == NULL) nl = end;
      const char *path = at;
      size_t len = (size_t)(nl - at);
      strip(&path, &len, dir);
      if (len > 0) add(path, len, 0);
      at = nl + 1;
    }
  } else if (strcmp(mode, "ledrix-notes") == 0) {
    while ((at = memchr(at, '"', (size_t)(end - at))) != NULL) {
      const char *path = at + 1;
      const char *path_end = string_end(path, end);
      add(path, (size_t)(path_end - path), 0);
      at = path_end + 1;
      if (at >= end) break;
    }
  } else {
    fprintf(stderr, "bench_hits: unknown mode %s\n", mode);
    return 2;
  }
  if (!listing) printf("%llu %016llx\n", (unsigned long long)count, (unsigned long long)digest);
  return 0;
}
