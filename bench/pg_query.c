/* pg-query: the time of a few statements alone, on one PostgreSQL connection kept open.
 *
 *   pg-query [--runs N] [--gap-ms G] [--label L] -- SQL [SQL...]
 *
 * Each run sends the statements in turn, each as one extended-protocol query without parameters
 * (as the operator commands send theirs), reads every row of each answer and times the whole run:
 * what the statements cost the server and one round trip each, without the connection. The
 * settings come from libpq's own environment variables, so the password never stands in a command
 * line. The first run warms the connection and the server's caches and is reported apart
 * ("first_ms"); the figures are over the N runs after it. With a gap, it sleeps G ms (untimed)
 * after each run. Prints one JSON line, with every sample so that blocks can be pooled:
 *   {"label":L,"runs":N,"first_ms":…,"min_ms":…,"median_ms":…,"p90_ms":…,"max_ms":…,"samples_ms":[…]}
 * Quantiles are nearest-rank. Exit code 1 when the connection or a statement fails.
 */
#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "measure.h"

/* One run of every statement; returns its time in ms, or -1 on failure. */
static double run_once(PGconn* conn, char** sql, int nsql) {
  const double t0 = now_ms();
  for (int i = 0; i < nsql; i++) {
    PGresult* res = PQexecParams(conn, sql[i], 0, NULL, NULL, NULL, NULL, 0);
    const int ok = PQresultStatus(res) == PGRES_TUPLES_OK;
    if (!ok) fprintf(stderr, "pg-query: %s", PQerrorMessage(conn));
    PQclear(res);
    if (!ok) return -1;
  }
  return now_ms() - t0;
}

int main(int argc, char** argv) {
  long runs = 20, gap_ms = 0;
  const char* label = "pg query";
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
    if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = parse_count("pg-query", argv[++i], "--runs", 1);
    else if (strcmp(argv[i], "--gap-ms") == 0 && i + 1 < argc)
      gap_ms = parse_count("pg-query", argv[++i], "--gap-ms", 0);
    else if (strcmp(argv[i], "--label") == 0 && i + 1 < argc)
      label = argv[++i];
    else
      break;
  }
  if (i >= argc || strcmp(argv[i], "--") != 0 || i + 1 >= argc) {
    fprintf(stderr, "usage: pg-query [--runs N] [--gap-ms G] [--label L] -- SQL [SQL...]\n");
    return 2;
  }
  char** sql = argv + i + 1;
  const int nsql = argc - i - 1;
  double* v = calloc((size_t)runs, sizeof *v);
  if (!v) {
    perror("pg-query");
    return 1;
  }
  PGconn* conn = PQconnectdb("");
  if (PQstatus(conn) != CONNECTION_OK) {
    fprintf(stderr, "pg-query: %s", PQerrorMessage(conn));
    PQfinish(conn);
    return 1;
  }
  const double first = run_once(conn, sql, nsql);
  if (first < 0) return 1;
  for (long r = 0; r < runs; r++) {
    if (gap_ms > 0) usleep((useconds_t)(gap_ms * 1000));
    v[r] = run_once(conn, sql, nsql);
    if (v[r] < 0) return 1;
  }
  PQfinish(conn);
  qsort(v, (size_t)runs, sizeof *v, cmp_double);
  printf(
      "{\"label\":\"%s\",\"runs\":%ld,\"first_ms\":%.4f,\"min_ms\":%.4f,\"median_ms\":%.4f,\"p90_ms\":%.4f,"
      "\"max_ms\":%.4f,\"samples_ms\":[",
      label, runs, first, v[0], quantile(v, runs, 0.5), quantile(v, runs, 0.9), v[runs - 1]);
  for (long r = 0; r < runs; r++) printf("%s%.4f", r ? "," : "", v[r]);
  printf("]}\n");
  free(v);
  return 0;
}
