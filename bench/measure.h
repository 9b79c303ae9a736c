/* What the benchmark's small timing programs share: a monotonic clock in milliseconds,
 * nearest-rank quantiles of sorted samples, and the parsing of count options. */
#ifndef TL_BENCH_MEASURE_H
#define TL_BENCH_MEASURE_H

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static int cmp_double(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* The value at quantile q of sorted values, nearest rank. */
static double quantile(const double* v, long n, double q) {
  long rank = (long)(q * (double)n + 0.999999);
  if (rank < 1) rank = 1;
  if (rank > n) rank = n;
  return v[rank - 1];
}

/* A count option's value from min to 1000000; anything else ends the program with 2. */
static long parse_count(const char* prog, const char* s, const char* opt, long min) {
  char* end;
  long v = strtol(s, &end, 10);
  if (*s == 0 || *end != 0 || v < min || v > 1000000) {
    fprintf(stderr, "%s: %s needs a number from %ld to 1000000\n", prog, opt, min);
    exit(2);
  }
  return v;
}

#endif
