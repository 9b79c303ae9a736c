/* pg-connect: the time of one PostgreSQL connection alone, inside one process.
 *
 *   pg-connect [--runs N] [--gap-ms G] [--label NAME]
 *
 * Each run opens a connection, sends SELECT 1, checks the answer and closes the connection:
 * what `tradeloom health` does for its ping, without its process start-up. The settings come
 * from libpq's own environment variables (PGHOST, PGPORT, PGDATABASE, PGUSER, PGPASSWORD,
 * PGSSLMODE), so the password never stands in a command line. The first run pays libpq's
 * one-time set-up in the process and is reported apart ("first_ms"); the figures are over the
 * N runs after it. With a gap, it sleeps G ms (untimed) after each connection, so that the
 * server has ended the previous backend before the next connection starts; without one the
 * connections follow each other as a chain of reports opens them. Prints one JSON line, labelled
 * "pg connect" unless --label says otherwise, with every sample so that blocks can be pooled:
 *   {"label":"pg connect","runs":N,"first_ms":…,"min_ms":…,"median_ms":…,"p90_ms":…,"max_ms":…,"samples_ms":[…]}
 * Quantiles are nearest-rank.
 * Exit code 1 when a connection or the query fails (libpq's message on stderr).
 */
#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "measure.h"

/* One connect + SELECT 1 + close; returns its time in ms, or -1 on failure. */
static double connect_once(void) {
  const double t0 = now_ms();
  PGconn* conn = PQconnectdb("");
  if (PQstatus(conn) != CONNECTION_OK) {
    fprintf(stderr, "pg-connect: %s", PQerrorMessage(conn));
    PQfinish(conn);
    return -1;
  }
  PGresult* res = PQexec(conn, "SELECT 1");
  const int ok =
      PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1 && strcmp(PQgetvalue(res, 0, 0), "1") == 0;
  if (!ok) fprintf(stderr, "pg-connect: SELECT 1 failed: %s", PQerrorMessage(conn));
  PQclear(res);
  PQfinish(conn);
  const double t1 = now_ms();
  return ok ? t1 - t0 : -1;
}

int main(int argc, char** argv) {
  long runs = 200, gap_ms = 0;
  const char* label = "pg connect";
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = parse_count("pg-connect", argv[++i], "--runs", 1);
    } else if (strcmp(argv[i], "--gap-ms") == 0 && i + 1 < argc) {
      gap_ms = parse_count("pg-connect", argv[++i], "--gap-ms", 0);
    } else if (strcmp(argv[i], "--label") == 0 && i + 1 < argc) {
      label = argv[++i];
    } else {
      fprintf(stderr, "usage: pg-connect [--runs N] [--gap-ms G] [--label NAME]\n");
      return 2;
    }
  }
  double* v = calloc((size_t)runs, sizeof *v);
  if (!v) {
    perror("pg-connect");
    return 1;
  }
  const double first = connect_once();
  if (first < 0) return 1;
  for (long r = 0; r < runs; r++) {
    if (gap_ms > 0) usleep((useconds_t)(gap_ms * 1000));
    v[r] = connect_once();
    if (v[r] < 0) return 1;
  }
  qsort(v, (size_t)runs, sizeof *v, cmp_double);
  printf(
      "{\"label\":\"%s\",\"runs\":%ld,\"first_ms\":%.4f,\"min_ms\":%.4f,"
      "\"median_ms\":%.4f,\"p90_ms\":%.4f,\"max_ms\":%.4f,\"samples_ms\":[",
      label, runs, first, v[0], quantile(v, runs, 0.5), quantile(v, runs, 0.9), v[runs - 1]);
  for (long r = 0; r < runs; r++) printf("%s%.4f", r ? "," : "", v[r]);
  printf("]}\n");
  free(v);
  return 0;
}
