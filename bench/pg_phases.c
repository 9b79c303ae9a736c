/* pg-phases: one PostgreSQL connection taken apart, inside one process.
 *
 *   pg-phases [--runs N] [--gap-ms G]
 *
 * The server answers "authentication ok" only together with "ready for query" (it holds that
 * message back until the session is set up), so the client cannot see the moment authentication
 * ends. Each run therefore makes two attempts and times the phases as differences:
 *   auth_ms     a connection with a wrong password, until the server refuses it: the TCP
 *               connection, the server forking a backend, the start-up packet and the whole
 *               password exchange (the client's SCRAM proof included), and nothing after;
 *   session_ms  a connection with the right password until "ready for query", less auth_ms:
 *               the backend setting up its session (catalog caches, settings);
 *   query_ms    SELECT 1 sent to its answer read: the session's first query;
 *   close_ms    PQfinish: the terminate message and the socket closed;
 *   total_ms    connect + SELECT 1 + close of the good attempt, what pg-connect times.
 * The settings come from libpq's environment variables, as for pg-connect; the wrong password
 * is given in the connection string, which wins over PGPASSWORD. The first run pays libpq's
 * one-time set-up and is left out. With a gap, it sleeps G ms (untimed) after each attempt.
 * Prints one JSON line with the median of each phase and every total:
 *   {"label":"pg phases","runs":N,"samples_ms":[…],"auth_median_ms":…,"session_median_ms":…,
 *    "query_median_ms":…,"close_median_ms":…,"total_median_ms":…}
 * Exit code 1 when the good connection or the query fails, or the wrong password is accepted.
 */
#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "measure.h"

enum { AUTH, CONNECTED, QUERY, CLOSE, TOTAL, PHASES };

/* One refused attempt and one good connection; fills the five times in ms. */
static int attempt(double t[PHASES], long gap_ms) {
  const double r0 = now_ms();
  PGconn* refused = PQconnectdb("password=not-the-password-of-this-role");
  const double r1 = now_ms();
  const int accepted = PQstatus(refused) == CONNECTION_OK;
  PQfinish(refused);
  if (accepted) {
    fprintf(stderr, "pg-phases: the server accepted a wrong password\n");
    return -1;
  }
  if (gap_ms > 0) usleep((useconds_t)(gap_ms * 1000));

  const double t0 = now_ms();
  PGconn* conn = PQconnectdb("");
  const double ready = now_ms();
  if (PQstatus(conn) != CONNECTION_OK) {
    fprintf(stderr, "pg-phases: %s", PQerrorMessage(conn));
    PQfinish(conn);
    return -1;
  }
  PGresult* res = PQexec(conn, "SELECT 1");
  const int ok =
      PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1 && strcmp(PQgetvalue(res, 0, 0), "1") == 0;
  PQclear(res);
  const double answered = now_ms();
  if (!ok) fprintf(stderr, "pg-phases: SELECT 1 failed: %s", PQerrorMessage(conn));
  PQfinish(conn);
  const double closed = now_ms();
  if (!ok) return -1;
  t[AUTH] = r1 - r0;
  t[CONNECTED] = ready - t0;
  t[QUERY] = answered - ready;
  t[CLOSE] = closed - answered;
  t[TOTAL] = closed - t0;
  return 0;
}

static double median_of(double* v, long n) {
  qsort(v, (size_t)n, sizeof *v, cmp_double);
  return quantile(v, n, 0.5);
}

int main(int argc, char** argv) {
  long runs = 100, gap_ms = 0;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = parse_count("pg-phases", argv[++i], "--runs", 1);
    } else if (strcmp(argv[i], "--gap-ms") == 0 && i + 1 < argc) {
      gap_ms = parse_count("pg-phases", argv[++i], "--gap-ms", 0);
    } else {
      fprintf(stderr, "usage: pg-phases [--runs N] [--gap-ms G]\n");
      return 2;
    }
  }
  double* v[PHASES];
  for (int k = 0; k < PHASES; k++) {
    v[k] = calloc((size_t)runs, sizeof(double));
    if (!v[k]) {
      perror("pg-phases");
      return 1;
    }
  }
  double t[PHASES];
  if (attempt(t, gap_ms) != 0) return 1;
  for (long r = 0; r < runs; r++) {
    if (gap_ms > 0) usleep((useconds_t)(gap_ms * 1000));
    if (attempt(t, gap_ms) != 0) return 1;
    for (int k = 0; k < PHASES; k++) v[k][r] = t[k];
  }
  double m[PHASES];
  for (int k = 0; k < TOTAL; k++) m[k] = median_of(v[k], runs);
  /* The totals keep their order of arrival until printed, then are sorted for the median. */
  printf("{\"label\":\"pg phases\",\"runs\":%ld,\"samples_ms\":[", runs);
  for (long r = 0; r < runs; r++) printf("%s%.4f", r ? "," : "", v[TOTAL][r]);
  m[TOTAL] = median_of(v[TOTAL], runs);
  printf(
      "],\"auth_median_ms\":%.4f,\"session_median_ms\":%.4f,\"query_median_ms\":%.4f,"
      "\"close_median_ms\":%.4f,\"total_median_ms\":%.4f}\n",
      m[AUTH], m[CONNECTED] - m[AUTH], m[QUERY], m[CLOSE], m[TOTAL]);
  for (int k = 0; k < PHASES; k++) free(v[k]);
  return 0;
}
