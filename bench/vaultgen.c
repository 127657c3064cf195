/* Deterministic test data for the benchmarks. The same arguments give the
 * same bytes on every machine (integer arithmetic only, one seeded PRNG).
 *
 *   bench_vaultgen vault DIR          10,000 Markdown notes, about 100 MB,
 *                                     in 50 folders DIR/topic-NN/note-NNNNN.md
 *   bench_vaultgen large DIR          100,000 notes of the same kind, about
 *                                     1 GB, in 500 folders
 *                                     DIR/topic-NNN/note-NNNNNN.md
 *   bench_vaultgen names DIR          200,000 one-line notes in 200 folders
 *                                     DIR/box-NNN/entry-NNNNNN.md (names
 *                                     to complete, no text to search)
 *   bench_vaultgen note FILE BYTES    one Markdown note of exactly BYTES bytes
 *   bench_vaultgen notes DIR COUNT BYTES
 *                                     COUNT such notes, DIR/note-NN.md, each
 *                                     of its own random stream
 *   bench_vaultgen body NOTE VAULT PATH
 *                                     the JSON body of an "update" write of
 *                                     NOTE's content, on standard output
 *   bench_vaultgen stamp MODE...      the stamps of these modes' data, each
 *                                     one once, joined by "+"
 *
 * Prose words follow a Zipf-like distribution over a fixed vocabulary. The
 * word "lantern" (also "Lantern", "lanterns", "LANTERN") is put into about
 * 1.2% of prose and list lines and into no other line kind, so a search for
 * it matches a modest share of the lines. The notes mix headings, wrapped
 * paragraphs, lists, task items, links, inline code, fenced code with quotes,
 * backslashes and tabs, and some non-ASCII words; each note of a vault ends
 * with a line of tags, #topic/NN (its folder) and #status/draft, review or
 * done; 100 of them link there to DIR/hub.md ([[hub]]). */
#define _DEFAULT_SOURCE
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* The size of the vault being generated (links point into it). */
static unsigned note_count = 10000;
static unsigned folder_count = 50;
#define QUERY_PER_MILLE 12

static uint64_t rng_state = 0x6c656472697862ULL;

static uint64_t next_random(void) {
  uint64_t z = (rng_state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

static unsigned below(unsigned n) { return (unsigned)(next_random() % n); }

static const char *const WORDS[] = {
    "the",       "of",          "and",       "to",        "a",        "in",      "is",       "that",    "for",
    "it",        "as",          "with",      "on",        "be",       "this",    "was",      "are",     "by",
    "at",        "from",        "or",        "an",        "not",      "we",      "have",     "but",     "can",
    "which",     "all",         "one",       "will",      "more",     "there",   "when",     "so",      "if",
    "about",     "what",        "into",      "some",      "note",     "notes",   "time",     "project", "meeting",
    "idea",      "draft",       "review",    "plan",      "week",     "today",   "task",     "list",    "team",
    "design",    "build",       "release",   "issue",     "question", "answer",  "reading",  "book",    "chapter",
    "summary",   "source",      "link",      "page",      "section",  "change",  "version",  "file",    "folder",
    "vault",     "search",      "index",     "editor",    "window",   "server",  "client",   "request", "reply",
    "error",     "test",        "data",      "model",     "memory",   "speed",   "cache",    "thread",  "queue",
    "budget",    "garden",      "river",     "mountain",  "forest",   "harbour", "winter",   "summer",  "morning",
    "evening",   "coffee",      "kitchen",   "travel",    "train",    "station", "city",     "village", "market",
    "letter",    "friend",      "family",    "history",   "language", "music",   "paper",    "pencil",  "window",
    "light",     "shadow",      "stone",     "bridge",    "road",     "field",   "cloud",    "storm",   "ocean",
    "island",    "valley",      "should",    "would",     "could",    "might",   "must",     "need",    "want",
    "think",     "know",        "remember",  "write",     "read",     "check",   "follow",   "start",   "finish",
    "keep",      "move",        "open",      "close",     "quick",    "slow",    "small",    "large",   "early",
    "late",      "simple",      "clear",     "careful",   "rough",    "final",   "first",    "last",    "next",
    "other",     "same",        "different", "important", "useful",   "because", "while",    "after",   "before",
    "until",     "since",       "though",    "again",     "also",     "only",    "perhaps",  "maybe",   "really",
    "still",     "already",     "almost",    "often",     "never",    "always",  "decision", "outline", "heading",
    "paragraph", "reference",   "citation",  "quote",     "margin",   "journal", "habit",    "routine", "goal",
    "milestone", "deadline",    "estimate",  "risk",      "owner",    "café",    "naïve",    "über",    "façade",
    "résumé",    "smörgåsbord", "jalapeño",  "crème",     "Zürich",
};
#define WORD_COUNT ((unsigned)(sizeof WORDS / sizeof WORDS[0]))

static const char *const CODE_LINES[] = {
    "grep -rn \"TODO\" src/ | sort",
    "printf(\"%s\\n\", name);",
    "\tif (count > limit) return -1;",
    "const path = \"C:\\\\Users\\\\notes\\\\inbox\";",
    "for f in *.md; do wc -l \"$f\"; done",
    "\treturn {\"ok\": true, \"items\": items};",
    "SELECT title, updated FROM notes WHERE tag = 'draft';",
    "git log --oneline -- notes/ | head -20",
    "\t\tvalue = value * 31 + c;",
    "echo \"done\" >> log.txt",
};
#define CODE_COUNT ((unsigned)(sizeof CODE_LINES / sizeof CODE_LINES[0]))

/* Cumulative Zipf-like weights: word k weighs 1,000,000 / (k + 8). */
static uint32_t cumulative[WORD_COUNT];
static uint32_t total_weight;

static void init_weights(void) {
  uint32_t sum = 0;
  for (unsigned k = 0; k < WORD_COUNT; ++k) {
    sum += 1000000u / (k + 8);
    cumulative[k] = sum;
  }
  total_weight = sum;
}

static const char *random_word(void) {
  const uint32_t r = (uint32_t)(next_random() % total_weight);
  unsigned lo = 0, hi = WORD_COUNT - 1;
  while (lo < hi) {
    const unsigned mid = (lo + hi) / 2;
    if (cumulative[mid] > r) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return WORDS[lo];
}

static const char *query_word(void) {
  const unsigned r = below(100);
  if (r < 60) return "lantern";
  if (r < 85) return "Lantern";
  if (r < 95) return "lanterns";
  return "LANTERN";
}

struct line {
  char text[512];
  size_t len;
};

static void put(struct line *l, const char *s) {
  const size_t n = strlen(s);
  if (l->len + n < sizeof l->text) {
    memcpy(l->text + l->len, s, n);
    l->len += n;
  }
}

/* Words with occasional emphasis, inline code, quotes and links. */
static void put_words(struct line *l, unsigned count, int with_query) {
  const unsigned query_at = with_query ? below(count) : count;
  for (unsigned i = 0; i < count; ++i) {
    if (i > 0) put(l, " ");
    const char *w = i == query_at ? query_word() : random_word();
    const unsigned style = below(100);
    if (i == query_at || style >= 12) {
      put(l, w);
    } else if (style < 3) {
      put(l, "**"), put(l, w), put(l, "**");
    } else if (style < 6) {
      put(l, "`"), put(l, w), put(l, "`");
    } else if (style < 8) {
      put(l, "\""), put(l, w), put(l, "\"");
    } else if (style < 10) {
      char link[96];
      snprintf(link, sizeof link, "[%s](../topic-%02u/note-%05u.md)", w, below(folder_count), below(note_count));
      put(l, link);
    } else {
      char link[48];
      snprintf(link, sizeof link, "[[note-%05u]]", below(note_count));
      put(l, link);
    }
  }
}

enum state { PROSE, LIST, CODE };

struct writer {
  enum state state;
  unsigned left; /* lines left in the current block */
};

/* Produces the next line of a note body (never the title). */
static void next_line(struct writer *w, struct line *l) {
  l->len = 0;
  if (w->left == 0) {
    const unsigned r = below(100);
    l->text[0] = '\n';
    l->len = 1;
    if (r < 12) {
      put(l, "## ");
      put_words(l, 2 + below(4), 0);
      put(l, "\n");
      w->state = PROSE;
      w->left = 2 + below(6);
    } else if (r < 70) {
      w->state = PROSE;
      w->left = 2 + below(7);
    } else if (r < 92) {
      w->state = LIST;
      w->left = 2 + below(6);
    } else {
      put(l, below(2) ? "```sh\n" : "```\n");
      w->state = CODE;
      w->left = 2 + below(6);
    }
    return;
  }
  --w->left;
  const int with_query = below(1000) < QUERY_PER_MILLE;
  switch (w->state) {
    case PROSE: {
      put_words(l, 7 + below(10), with_query);
      if (below(4) == 0) put(l, ".");
      break;
    }
    case LIST: {
      const unsigned r = below(10);
      put(l, r < 2 ? "- [ ] " : r < 3 ? "- [x] " : r < 4 ? "  - " : "- ");
      put_words(l, 3 + below(9), with_query);
      break;
    }
    case CODE: {
      put(l, CODE_LINES[below(CODE_COUNT)]);
      if (w->left == 0) put(l, "\n```");
      break;
    }
  }
  put(l, "\n");
}

static void put_title(struct line *l) {
  l->len = 0;
  put(l, "# ");
  put_words(l, 2 + below(5), 0);
  if (l->text[2] >= 'a' && l->text[2] <= 'z') l->text[2] = (char)(l->text[2] - 'a' + 'A');
  put(l, "\n");
}

/* A note of at least `min_bytes` bytes, then the line `tags` when there is one. */
static int write_note(const char *path, size_t min_bytes, const char *tags) {
  FILE *f = fopen(path, "wb");
  if (f == NULL) {
    fprintf(stderr, "bench_vaultgen: cannot create %s: %s\n", path, strerror(errno));
    return -1;
  }
  struct line l;
  struct writer w = {PROSE, 0};
  put_title(&l);
  size_t written = fwrite(l.text, 1, l.len, f);
  while (written < min_bytes) {
    next_line(&w, &l);
    written += fwrite(l.text, 1, l.len, f);
  }
  if (tags != NULL) {
    if (w.state == CODE && w.left > 0) fputs("```\n", f); /* the tags outside any code */
    fprintf(f, "\n%s\n", tags);
  }
  if (fclose(f) != 0) return -1;
  return 0;
}

static int make_dir(const char *path) {
  if (mkdir(path, 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "bench_vaultgen: cannot create %s: %s\n", path, strerror(errno));
    return -1;
  }
  return 0;
}

/* `notes` notes in `folders` folders, named with `digits` digits for the
 * folder and `digits + 3` for the note. */
static int gen_vault(const char *dir, unsigned notes, unsigned folders, int digits) {
  note_count = notes;
  folder_count = folders;
  if (make_dir(dir) != 0) return 1;
  char path[4096];
  for (unsigned f = 0; f < folders; ++f) {
    snprintf(path, sizeof path, "%s/topic-%0*u", dir, digits, f);
    if (make_dir(path) != 0) return 1;
  }
  for (unsigned n = 0; n < notes; ++n) {
    snprintf(path, sizeof path, "%s/topic-%0*u/note-%0*u.md", dir, digits, n % folders, digits + 3, n);
    /* Tags from the note's number, not from the random stream, so the
     * notes' texts are those of a vault without them. */
    static const char *const STATUS[] = {"draft", "review", "done"};
    char tags[80];
    snprintf(tags, sizeof tags, "#topic/%0*u #status/%s%s", digits, n % folders, STATUS[n % 3],
             n % (notes / 100) == 7 ? " [[hub]]" : "");
    if (write_note(path, 4000 + below(12001), tags) != 0) return 1;
  }
  /* The note that 100 notes link to, for the benchmark of a move. */
  snprintf(path, sizeof path, "%s/hub.md", dir);
  FILE *hub = fopen(path, "wb");
  if (hub == NULL || fputs("# Hub\n\nLinked from 100 notes.\n", hub) < 0 || fclose(hub) != 0) return 1;
  return 0;
}

/* One note of exactly `size` bytes: whole lines, the last one cut to fit. */
static int gen_note(const char *path, size_t size) {
  FILE *f = fopen(path, "wb");
  if (f == NULL) {
    fprintf(stderr, "bench_vaultgen: cannot create %s: %s\n", path, strerror(errno));
    return 1;
  }
  struct line l;
  struct writer w = {PROSE, 0};
  put_title(&l);
  size_t written = 0;
  for (;;) {
    if (written + l.len >= size) {
      const size_t rest = size - written;
      if (rest > 0) {
        /* Cut at a character boundary, then fill with letters and end the line. */
        size_t keep = rest - 1;
        while (keep > 0 && ((unsigned char)l.text[keep] & 0xC0) == 0x80) --keep;
        fwrite(l.text, 1, keep, f);
        for (size_t i = keep; i + 1 < rest; ++i) fputc('x', f);
        fputc('\n', f);
      }
      break;
    }
    written += fwrite(l.text, 1, l.len, f);
    next_line(&w, &l);
  }
  return fclose(f) == 0 ? 0 : 1;
}

/* Writes `s` as a JSON string: quotation mark, reverse solidus and control
 * characters escaped, everything else (non-ASCII too) as it is. */
static void json_string(FILE *out, const unsigned char *s, size_t n) {
  static const char HEX[] = "0123456789abcdef";
  fputc('"', out);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = s[i];
    switch (c) {
      case '"':
        fputs("\\\"", out);
        break;
      case '\\':
        fputs("\\\\", out);
        break;
      case '\b':
        fputs("\\b", out);
        break;
      case '\f':
        fputs("\\f", out);
        break;
      case '\n':
        fputs("\\n", out);
        break;
      case '\r':
        fputs("\\r", out);
        break;
      case '\t':
        fputs("\\t", out);
        break;
      default:
        if (c < 0x20) {
          fputs("\\u00", out);
          fputc(HEX[c >> 4], out);
          fputc(HEX[c & 15], out);
        } else {
          fputc(c, out);
        }
    }
  }
  fputc('"', out);
}

static int gen_body(const char *note, const char *vault, const char *path) {
  FILE *f = fopen(note, "rb");
  if (f == NULL) {
    fprintf(stderr, "bench_vaultgen: cannot open %s: %s\n", note, strerror(errno));
    return 1;
  }
  size_t cap = 1 << 20, len = 0;
  unsigned char *buf = malloc(cap);
  size_t got;
  while (buf != NULL && (got = fread(buf + len, 1, cap - len, f)) > 0) {
    len += got;
    if (len == cap) {
      cap *= 2;
      unsigned char *bigger = realloc(buf, cap);
      if (bigger == NULL) free(buf);
      buf = bigger;
    }
  }
  fclose(f);
  if (buf == NULL) return 1;
  static char out_buf[1 << 16];
  setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);
  fputs("{\"content\":", stdout);
  json_string(stdout, buf, len);
  fputs(",\"force\":false,\"op\":\"update\",\"path\":", stdout);
  json_string(stdout, (const unsigned char *)path, strlen(path));
  fputs(",\"vault\":", stdout);
  json_string(stdout, (const unsigned char *)vault, strlen(vault));
  fputs("}", stdout);
  free(buf);
  return fflush(stdout) == 0 ? 0 : 1;
}

/* 200,000 notes of one line, 1,000 in each of 200 folders. */
static int gen_names(const char *dir) {
  char path[4096];
  if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "bench_vaultgen: cannot create %s: %s\n", dir, strerror(errno));
    return 1;
  }
  for (int folder = 0; folder < 200; ++folder) {
    snprintf(path, sizeof path, "%s/box-%03d", dir, folder);
    if (mkdir(path, 0755) != 0 && errno != EEXIST) {
      fprintf(stderr, "bench_vaultgen: cannot create %s: %s\n", path, strerror(errno));
      return 1;
    }
    for (int i = 0; i < 1000; ++i) {
      snprintf(path, sizeof path, "%s/box-%03d/entry-%06d.md", dir, folder, folder * 1000 + i);
      FILE *f = fopen(path, "wb");
      if (f == NULL || fputs("# entry\n", f) == EOF || fclose(f) != 0) {
        fprintf(stderr, "bench_vaultgen: cannot write %s\n", path);
        return 1;
      }
    }
  }
  return 0;
}

/* `count` notes of `size` bytes, each from a seed of its own. */
static int gen_notes(const char *dir, unsigned long count, size_t size) {
  if (make_dir(dir) != 0) return 1;
  char path[4096];
  for (unsigned long n = 0; n < count; ++n) {
    rng_state = 0x6e6f7465732d3030ULL + n;
    snprintf(path, sizeof path, "%s/note-%02lu.md", dir, n);
    if (gen_note(path, size) != 0) return 1;
  }
  return 0;
}

/* What each mode writes, as a stamp: bench/run keeps generated data under
 * LEDRIX_BENCH_CACHE with the stamps of the modes that made them and makes
 * them again when those differ. Give a mode a new stamp whenever a change
 * here changes the bytes it writes (a change to gen_note changes note and
 * notes), and leave the others as they are, so that their data are kept.
 * The first stamps are the digest of this file from when their data were
 * first made. */
static const struct {
  const char *mode;
  const char *stamp;
} STAMPS[] = {
    {"vault", "915210b76a846cf9"}, {"large", "915210b76a846cf9"}, {"names", "915210b76a846cf9"},
    {"note", "915210b76a846cf9"},  {"notes", "notes-1"},
};

static int print_stamps(int count, char **modes) {
  const char *printed[sizeof STAMPS / sizeof STAMPS[0]];
  size_t n = 0;
  for (int i = 0; i < count; ++i) {
    const char *stamp = NULL;
    for (size_t k = 0; k < sizeof STAMPS / sizeof STAMPS[0]; ++k)
      if (strcmp(STAMPS[k].mode, modes[i]) == 0) stamp = STAMPS[k].stamp;
    if (stamp == NULL) {
      fprintf(stderr, "bench_vaultgen: no stamp for the mode %s\n", modes[i]);
      return 2;
    }
    int seen = 0;
    for (size_t k = 0; k < n; ++k) seen |= strcmp(printed[k], stamp) == 0;
    if (!seen) {
      printf("%s%s", n > 0 ? "+" : "", stamp);
      printed[n++] = stamp;
    }
  }
  printf("\n");
  return 0;
}

int main(int argc, char **argv) {
  init_weights();
  if (argc == 3 && strcmp(argv[1], "vault") == 0) return gen_vault(argv[2], 10000, 50, 2);
  if (argc == 3 && strcmp(argv[1], "large") == 0) {
    rng_state = 0x6c617267652d3130ULL; /* its own notes, not the small vault's again */
    return gen_vault(argv[2], 100000, 500, 3);
  }
  if (argc == 3 && strcmp(argv[1], "names") == 0) return gen_names(argv[2]);
  if (argc == 4 && strcmp(argv[1], "note") == 0) return gen_note(argv[2], strtoull(argv[3], NULL, 10));
  if (argc == 5 && strcmp(argv[1], "notes") == 0)
    return gen_notes(argv[2], strtoul(argv[3], NULL, 10), strtoull(argv[4], NULL, 10));
  if (argc == 5 && strcmp(argv[1], "body") == 0) return gen_body(argv[2], argv[3], argv[4]);
  if (argc >= 3 && strcmp(argv[1], "stamp") == 0) return print_stamps(argc - 2, argv + 2);
  fprintf(stderr,
          "usage: bench_vaultgen vault DIR | large DIR | names DIR | note FILE BYTES | notes DIR COUNT BYTES"
          " | body NOTE VAULT PATH | stamp MODE...\n");
  return 2;
}
