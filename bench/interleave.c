/* Runs several commands side by side, interleaved round by round, and reports
 * each one's wall time and peak resident memory.
 *
 *   bench_interleave [-n ROUNDS] [-w WARMUP] [-s DIR] [-b PROGRAM]
 *       ::: LABEL STDIN PROGRAM ARG... [::: LABEL STDIN PROGRAM ARG...]...
 *
 * STDIN is a file given to the command as standard input, or "-" for
 * /dev/null. Each command's standard output goes into a pipe that is drained
 * and counted (as a reader of the output would); with -s, the output of the
 * last round is also kept as DIR/LABEL.out. Standard error is inherited.
 * The order of the commands rotates from round to round so that none always
 * runs right after another. Wall time is measured from just before the spawn
 * to the moment wait4() returns; peak RSS is the child's ru_maxrss.
 * With -b, `PROGRAM LABEL` runs before each run of the command LABEL (its
 * standard output into standard error), outside the time measured: to
 * restart a server or drop the page cache; when it fails, so does the run.
 *
 * Output, one line per command:
 *   LABEL runs=N median_us=.. p10_us=.. p90_us=.. min_us=.. max_us=..
 *         rss_median_kb=.. rss_max_kb=.. out_bytes=.. out_min=.. out_max=..
 * where out_bytes is the size of the last round's output and out_min and
 * out_max the smallest and largest output of all rounds.
 * A command that exits non-zero or is killed ends the whole run with status 1. */
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

struct command {
  const char *label;
  const char *stdin_path;
  char **argv;
  double *wall_us;
  long *rss_kb;
  long long out_bytes, out_min, out_max;
};

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

static int cmp_double(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static int cmp_long(const void *a, const void *b) {
  const long x = *(const long *)a, y = *(const long *)b;
  return (x > y) - (x < y);
}

/* Quantile of sorted values, interpolating between neighbours. */
static double quantile(const double *v, int n, double q) {
  const double pos = q * (n - 1);
  const int lo = (int)pos;
  if (lo + 1 >= n) return v[n - 1];
  return v[lo] + (pos - lo) * (v[lo + 1] - v[lo]);
}

/* Runs `program label` to completion, standard output into standard error;
 * returns 0 when it exits with status 0. */
static int run_before(const char *program, const char *label) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, STDERR_FILENO, STDOUT_FILENO);
  char *argv[] = {(char *)program, (char *)label, NULL};
  pid_t pid;
  const int rc = posix_spawnp(&pid, program, &fa, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    fprintf(stderr, "bench_interleave: cannot start %s: %s\n", program, strerror(rc));
    return -1;
  }
  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "bench_interleave: %s %s failed\n", program, label);
    return -1;
  }
  return 0;
}

/* Runs one command once; returns 0 on success. */
static int run_once(struct command *c, double *wall_us, long *rss_kb, const char *save_path) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    perror("bench_interleave: pipe");
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, strcmp(c->stdin_path, "-") == 0 ? "/dev/null" : c->stdin_path,
                                   O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);

  int save_fd = -1;
  if (save_path != NULL) {
    save_fd = open(save_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (save_fd < 0) {
      perror("bench_interleave: output file");
      return -1;
    }
  }

  pid_t pid;
  const double t0 = now_us();
  const int rc = posix_spawnp(&pid, c->argv[0], &fa, NULL, c->argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  if (rc != 0) {
    fprintf(stderr, "bench_interleave: cannot start %s: %s\n", c->argv[0], strerror(rc));
    close(pipefd[0]);
    return -1;
  }

  static char buf[1 << 16];
  long long total = 0;
  for (;;) {
    const ssize_t r = read(pipefd[0], buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) break;
    total += r;
    if (save_fd >= 0 && write(save_fd, buf, (size_t)r) != r) {
      perror("bench_interleave: saving output");
      close(save_fd);
      save_fd = -1;
    }
  }
  close(pipefd[0]);

  int status = 0;
  struct rusage ru;
  pid_t w;
  do {
    w = wait4(pid, &status, 0, &ru);
  } while (w < 0 && errno == EINTR);
  const double t1 = now_us();
  if (save_fd >= 0) close(save_fd);
  if (w != pid) {
    perror("bench_interleave: wait4");
    return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (WIFEXITED(status)) {
      fprintf(stderr, "bench_interleave: %s exited with status %d\n", c->label, WEXITSTATUS(status));
    } else {
      fprintf(stderr, "bench_interleave: %s was killed by signal %d\n", c->label, WTERMSIG(status));
    }
    return -1;
  }
  *wall_us = t1 - t0;
  *rss_kb = ru.ru_maxrss;
  c->out_bytes = total;
  if (c->out_min < 0 || total < c->out_min) c->out_min = total;
  if (total > c->out_max) c->out_max = total;
  return 0;
}

static int usage(void) {
  fprintf(stderr,
          "usage: bench_interleave [-n ROUNDS] [-w WARMUP] [-s DIR] [-b PROGRAM] ::: LABEL STDIN PROGRAM ARG... "
          "[::: LABEL STDIN PROGRAM ARG...]...\n");
  return 2;
}

int main(int argc, char **argv) {
  int rounds = 10, warmup = 1;
  const char *save_dir = NULL;
  const char *before = NULL;
  int i = 1;
  for (; i < argc && strcmp(argv[i], ":::") != 0; ++i) {
    if (strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else if (strcmp(argv[i], "-w") == 0 && i + 1 < argc) {
      warmup = atoi(argv[++i]);
    } else if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
      save_dir = argv[++i];
    } else if (strcmp(argv[i], "-b") == 0 && i + 1 < argc) {
      before = argv[++i];
    } else {
      return usage();
    }
  }
  if (rounds < 1 || warmup < 0 || i >= argc) return usage();

  /* Split the rest at each ":::", ending every command's argv with NULL in place. */
  struct command cmds[16];
  int ncmd = 0;
  while (i < argc) {
    ++i; /* the ":::" */
    int j = i;
    while (j < argc && strcmp(argv[j], ":::") != 0) ++j;
    if (j - i < 3 || ncmd == 16) return usage();
    struct command *c = &cmds[ncmd++];
    c->label = argv[i];
    c->stdin_path = argv[i + 1];
    c->argv = &argv[i + 2];
    c->wall_us = calloc((size_t)rounds, sizeof(double));
    c->rss_kb = calloc((size_t)rounds, sizeof(long));
    c->out_bytes = 0;
    c->out_min = -1;
    c->out_max = 0;
    if (c->wall_us == NULL || c->rss_kb == NULL) return 1;
    if (j < argc) argv[j] = NULL;
    i = j;
  }

  for (int r = -warmup; r < rounds; ++r) {
    for (int k = 0; k < ncmd; ++k) {
      const int idx = ((r % ncmd) + ncmd + k) % ncmd;
      struct command *c = &cmds[idx];
      char save_path[4096];
      const char *save = NULL;
      if (save_dir != NULL && r == rounds - 1) {
        snprintf(save_path, sizeof save_path, "%s/%s.out", save_dir, c->label);
        save = save_path;
      }
      double wall;
      long rss;
      if (before != NULL && run_before(before, c->label) != 0) return 1;
      if (run_once(c, &wall, &rss, save) != 0) return 1;
      if (r >= 0) {
        c->wall_us[r] = wall;
        c->rss_kb[r] = rss;
      }
    }
  }

  for (int k = 0; k < ncmd; ++k) {
    struct command *c = &cmds[k];
    qsort(c->wall_us, (size_t)rounds, sizeof(double), cmp_double);
    qsort(c->rss_kb, (size_t)rounds, sizeof(long), cmp_long);
    const long rss_median = c->rss_kb[rounds / 2];
    printf(
        "%s runs=%d median_us=%.1f p10_us=%.1f p90_us=%.1f min_us=%.1f max_us=%.1f "
        "rss_median_kb=%ld rss_max_kb=%ld out_bytes=%lld out_min=%lld out_max=%lld\n",
        c->label, rounds, quantile(c->wall_us, rounds, 0.5), quantile(c->wall_us, rounds, 0.1),
        quantile(c->wall_us, rounds, 0.9), c->wall_us[0], c->wall_us[rounds - 1], rss_median, c->rss_kb[rounds - 1],
        c->out_bytes, c->out_min, c->out_max);
    free(c->wall_us);
    free(c->rss_kb);
  }
  return 0;
}
