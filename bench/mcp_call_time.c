/* mcp-call-time: the time of one tools/call inside a running MCP server, for several servers in turn.
 *
 *   mcp-call-time [--runs N] [--gap-ms G] --tool NAME [--expect TEXT] --server PATH
 *                 -- LABEL [VAR=VALUE...] [-- LABEL [VAR=VALUE...]]...
 *
 * Starts PATH once per LABEL, with the environment of this program plus that label's VAR=VALUE
 * settings (so that two servers can read two databases; secrets belong in the inherited
 * environment or in files it names, never in these arguments), speaks line-framed JSON-RPC to
 * it (initialize, notifications/initialized), then sends tools/call NAME with empty arguments
 * N + 1 times to each server, the servers taking turns (A B A B ...), and times each call from
 * writing the request to reading the whole reply line. The first call of each server pays what a
 * server does once (loading libraries, for one) and is reported apart ("first_ms"); the figures
 * are over calls 2 to N + 1. Every reply must carry "isError":false and, with --expect, TEXT;
 * one that does not fails the measurement (exit code 1), since it measures something else. With
 * a gap, it sleeps G ms (untimed) after each call. Prints one JSON line per label:
 *   {"label":L,"runs":N,"first_ms":…,"min_ms":…,"median_ms":…,"p90_ms":…,"max_ms":…,"samples_ms":[…]}
 * Quantiles are nearest-rank. The servers' standard error is kept.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "measure.h"

typedef struct {
  const char* label;
  char** settings;
  int nsettings;
  pid_t pid;
  int in, out;
  char* buf;
  size_t len, cap;
  double first;
  double* ms;
} Server;

static void usage(void) {
  fprintf(stderr,
          "usage: mcp-call-time [--runs N] [--gap-ms G] --tool NAME [--expect TEXT] --server PATH "
          "-- LABEL [VAR=VALUE...] [-- LABEL [VAR=VALUE...]]...\n");
  exit(2);
}

static int start(Server* s, const char* path) {
  /* Close-on-exec, so that a later server does not hold this one's standard input open. */
  int to[2], from[2];
  if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) {
    perror("mcp-call-time: pipe");
    return -1;
  }
  s->pid = fork();
  if (s->pid < 0) {
    perror("mcp-call-time: fork");
    return -1;
  }
  if (s->pid == 0) {
    dup2(to[0], STDIN_FILENO);
    dup2(from[1], STDOUT_FILENO);
    close(to[0]);
    close(to[1]);
    close(from[0]);
    close(from[1]);
    for (int i = 0; i < s->nsettings; i++) putenv(s->settings[i]);
    execl(path, path, (char*)NULL);
    fprintf(stderr, "mcp-call-time: cannot start %s: %s\n", path, strerror(errno));
    _exit(127);
  }
  close(to[0]);
  close(from[1]);
  s->in = to[1];
  s->out = from[0];
  return 0;
}

static int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* Reads one reply line into s->buf (NUL-terminated, without the line break); -1 at end of output. */
static int read_line(Server* s) {
  s->len = 0;
  for (;;) {
    if (s->cap - s->len < 65536) {
      s->cap = s->cap * 2 + 65536;
      s->buf = realloc(s->buf, s->cap);
      if (!s->buf) {
        perror("mcp-call-time");
        exit(1);
      }
    }
    ssize_t r = read(s->out, s->buf + s->len, s->cap - s->len - 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    s->len += (size_t)r;
    char* nl = memchr(s->buf + s->len - (size_t)r, '\n', (size_t)r);
    if (nl) {
      /* One request at a time is outstanding, so nothing follows the reply's line break. */
      *nl = 0;
      return 0;
    }
  }
}

/* Sends one request and reads its reply; returns the time in ms, or -1 on failure. */
static double exchange(Server* s, const char* request) {
  const double t0 = now_ms();
  if (write_all(s->in, request, strlen(request)) != 0 || read_line(s) != 0) {
    fprintf(stderr, "mcp-call-time: %s: the server ended or stopped answering\n", s->label);
    return -1;
  }
  return now_ms() - t0;
}

int main(int argc, char** argv) {
  long runs = 20, gap_ms = 0;
  const char *tool = NULL, *expect = NULL, *path = NULL;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
    if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = parse_count("mcp-call-time", argv[++i], "--runs", 1);
    else if (strcmp(argv[i], "--gap-ms") == 0 && i + 1 < argc)
      gap_ms = parse_count("mcp-call-time", argv[++i], "--gap-ms", 0);
    else if (strcmp(argv[i], "--tool") == 0 && i + 1 < argc)
      tool = argv[++i];
    else if (strcmp(argv[i], "--expect") == 0 && i + 1 < argc)
      expect = argv[++i];
    else if (strcmp(argv[i], "--server") == 0 && i + 1 < argc)
      path = argv[++i];
    else
      usage();
  }
  if (!tool || !path || i >= argc || strlen(tool) > 200) usage();
  Server servers[8];
  int n = 0;
  while (i < argc && strcmp(argv[i], "--") == 0) {
    if (++i >= argc || n == 8) usage();
    Server* s = &servers[n++];
    memset(s, 0, sizeof *s);
    s->label = argv[i++];
    s->settings = &argv[i];
    while (i < argc && strcmp(argv[i], "--") != 0) {
      if (!strchr(argv[i], '=')) usage();
      s->nsettings++;
      i++;
    }
    s->ms = calloc((size_t)runs, sizeof(double));
    if (!s->ms) {
      perror("mcp-call-time");
      return 1;
    }
  }
  if (n == 0) usage();
  signal(SIGPIPE, SIG_IGN);

  const char* init =
      "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
      "\"2025-06-18\",\"capabilities\":{},\"clientInfo\":{\"name\":\"mcp-call-time\",\"version\":"
      "\"1\"}}}\n";
  const char* initialized = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";
  for (int k = 0; k < n; k++) {
    if (start(&servers[k], path) != 0 || exchange(&servers[k], init) < 0 ||
        write_all(servers[k].in, initialized, strlen(initialized)) != 0)
      return 1;
  }
  char request[512];
  int status = 0;
  for (long r = -1; r < runs && status == 0; r++) {
    for (int k = 0; k < n && status == 0; k++) {
      Server* s = &servers[k];
      snprintf(request, sizeof request,
               "{\"jsonrpc\":\"2.0\",\"id\":%ld,\"method\":\"tools/call\",\"params\":{\"name\":\"%s\","
               "\"arguments\":{}}}\n",
               r + 2, tool);
      const double ms = exchange(s, request);
      if (ms < 0) {
        status = 1;
      } else if (!strstr(s->buf, "\"isError\":false") || (expect && !strstr(s->buf, expect))) {
        fprintf(stderr, "mcp-call-time: %s: unexpected reply to call %ld: %.2000s\n", s->label, r + 2, s->buf);
        status = 1;
      } else if (r < 0) {
        s->first = ms;
      } else {
        s->ms[r] = ms;
      }
      if (gap_ms > 0) usleep((useconds_t)(gap_ms * 1000));
    }
  }
  for (int k = 0; k < n; k++) {
    close(servers[k].in);
    close(servers[k].out);
    int ws;
    while (waitpid(servers[k].pid, &ws, 0) < 0 && errno == EINTR) {
    }
  }
  if (status != 0) return status;
  for (int k = 0; k < n; k++) {
    Server* s = &servers[k];
    double* v = s->ms;
    qsort(v, (size_t)runs, sizeof *v, cmp_double);
    printf(
        "{\"label\":\"%s\",\"runs\":%ld,\"first_ms\":%.4f,\"min_ms\":%.4f,\"median_ms\":%.4f,\"p90_ms\":%.4f,"
        "\"max_ms\":%.4f,\"samples_ms\":[",
        s->label, runs, s->first, v[0], quantile(v, runs, 0.5), quantile(v, runs, 0.9), v[runs - 1]);
    for (long r = 0; r < runs; r++) printf("%s%.4f", r ? "," : "", v[r]);
    printf("]}\n");
    free(v);
    free(s->buf);
  }
  return 0;
}
