/* spawn-time: wall-clock time of whole processes, from spawn to exit.
 *
 *   spawn-time [--runs N] [--warmup W] [--gap-ms G] -- LABEL COMMAND [ARGS...] [-- LABEL COMMAND [ARGS...]]...
 *
 * Runs every command N times, interleaved (A B C A B C ...) so that the machine's drift from
 * minute to minute falls on all of them alike, after W untimed rounds that warm the page cache.
 * With a gap, it sleeps G ms (untimed) after each run, so that what a run leaves behind (a
 * database server ending the backend of a connection, say) is over before the next one starts.
 * Each run is posix_spawnp to wait4 on CLOCK_MONOTONIC, with standard input and output on
 * /dev/null and standard error kept; wait4 also gives the child's CPU time (user + system),
 * which a loaded machine inflates much less than the wall-clock time. Every run must exit with status 0; a command that
 * does not fails the whole measurement (exit code 1), since a failing run measures something else. Prints one JSON line
 * per command, with every sample so that runs of several blocks can be pooled before taking quantiles:
 *   {"label":"…","runs":N,"min_ms":…,"median_ms":…,"p90_ms":…,"max_ms":…,"cpu_median_ms":…,
 *    "samples_ms":[…],"cpu_samples_ms":[…]}
 * Quantiles are nearest-rank. The environment is passed on unchanged.
 */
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

#include "measure.h"

extern char** environ;

typedef struct {
  const char* label;
  char** argv;
  double* ms;
  double* cpu_ms;
} Command;

static void usage(void) {
  fprintf(stderr,
          "usage: spawn-time [--runs N] [--warmup W] [--gap-ms G] -- LABEL COMMAND [ARGS...] "
          "[-- LABEL COMMAND ...]...\n");
  exit(2);
}

static double tv_ms(struct timeval tv) { return (double)tv.tv_sec * 1e3 + (double)tv.tv_usec / 1e3; }

/* Runs the command once; returns its wall-clock time in ms and sets *cpu_ms to its CPU time, or
   returns -1 when it did not exit with 0. */
static double run_once(const Command* c, double* cpu_ms) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const double t0 = now_ms();
  int rc = posix_spawnp(&pid, c->argv[0], &fa, NULL, c->argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    fprintf(stderr, "spawn-time: %s: cannot start %s: %s\n", c->label, c->argv[0], strerror(rc));
    return -1;
  }
  int status;
  struct rusage ru;
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      perror("spawn-time: wait4");
      return -1;
    }
  }
  const double t1 = now_ms();
  *cpu_ms = tv_ms(ru.ru_utime) + tv_ms(ru.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "spawn-time: %s: %s ended with %s %d\n", c->label, c->argv[0],
            WIFEXITED(status) ? "exit code" : "signal", WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    return -1;
  }
  return t1 - t0;
}

int main(int argc, char** argv) {
  long runs = 200, warmup = 5, gap_ms = 0;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
    if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = parse_count("spawn-time", argv[++i], "--runs", 0);
    else if (strcmp(argv[i], "--warmup") == 0 && i + 1 < argc)
      warmup = parse_count("spawn-time", argv[++i], "--warmup", 0);
    else if (strcmp(argv[i], "--gap-ms") == 0 && i + 1 < argc)
      gap_ms = parse_count("spawn-time", argv[++i], "--gap-ms", 0);
    else
      usage();
  }
  if (i >= argc || runs < 1) usage();

  /* Split the rest at each "--" into LABEL COMMAND [ARGS...]; the separators become the NULLs
     that end each argument list. */
  Command cmds[16];
  int ncmds = 0;
  while (i < argc && strcmp(argv[i], "--") == 0) {
    argv[i++] = NULL;
    if (i + 1 >= argc || ncmds == 16) usage();
    cmds[ncmds].label = argv[i++];
    cmds[ncmds].argv = &argv[i];
    cmds[ncmds].ms = calloc((size_t)runs, sizeof(double));
    cmds[ncmds].cpu_ms = calloc((size_t)runs, sizeof(double));
    if (!cmds[ncmds].ms || !cmds[ncmds].cpu_ms) {
      perror("spawn-time");
      return 1;
    }
    ncmds++;
    while (i < argc && strcmp(argv[i], "--") != 0) i++;
  }

  for (long r = -warmup; r < runs; r++) {
    for (int c = 0; c < ncmds; c++) {
      double cpu;
      const double ms = run_once(&cmds[c], &cpu);
      if (ms < 0) return 1;
      if (r >= 0) {
        cmds[c].ms[r] = ms;
        cmds[c].cpu_ms[r] = cpu;
      }
      if (gap_ms > 0) usleep((useconds_t)(gap_ms * 1000));
    }
  }
  for (int c = 0; c < ncmds; c++) {
    double *v = cmds[c].ms, *cpu = cmds[c].cpu_ms;
    qsort(v, (size_t)runs, sizeof *v, cmp_double);
    qsort(cpu, (size_t)runs, sizeof *cpu, cmp_double);
    printf(
        "{\"label\":\"%s\",\"runs\":%ld,\"min_ms\":%.4f,\"median_ms\":%.4f,\"p90_ms\":%.4f,\"max_ms\":%.4f,"
        "\"cpu_median_ms\":%.4f,\"samples_ms\":[",
        cmds[c].label, runs, v[0], quantile(v, runs, 0.5), quantile(v, runs, 0.9), v[runs - 1],
        quantile(cpu, runs, 0.5));
    for (long r = 0; r < runs; r++) printf("%s%.4f", r ? "," : "", v[r]);
    printf("],\"cpu_samples_ms\":[");
    for (long r = 0; r < runs; r++) printf("%s%.4f", r ? "," : "", cpu[r]);
    printf("]}\n");
    free(v);
    free(cpu);
  }
  return 0;
}
