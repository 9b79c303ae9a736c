/* provider-rtt: the time of one voice provider round trip alone, inside one process.
 *
 *   provider-rtt [--runs N] [--gap-ms G] -- CALL_ID [CALL_ID...]
 *
 * What the provider readback does per call, without the rest of its command: GET
 * $VAPI_BASE_URL/call/<id> with "Authorization: Bearer $VAPI_API_KEY", the whole body read,
 * through libcurl with one handle kept for every request, so that the connection is reused as it
 * is within one readback. The ids are asked in turn. The key comes from the environment only, so
 * it never stands in a command line. The first request opens the connection and is reported
 * apart ("first_ms"); the figures are over the N requests after it. With a gap, it sleeps G ms
 * (untimed) after each request. Prints one JSON line, with every sample so that blocks can be
 * pooled:
 *   {"label":"provider round trip","runs":N,"first_ms":…,"min_ms":…,"median_ms":…,"p90_ms":…,
 *    "max_ms":…,"samples_ms":[…]}
 * Quantiles are nearest-rank. Exit code 1 when a request fails or is not answered with 200.
 */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "measure.h"

static size_t count_body(char* data, size_t size, size_t n, void* user) {
  (void)data;
  *(size_t*)user += size * n;
  return size * n;
}

/* One GET on the kept handle; returns its time in ms, or -1 on failure. */
static double get_once(CURL* h, const char* base, const char* id) {
  char url[2048];
  if (snprintf(url, sizeof url, "%s/call/%s", base, id) >= (int)sizeof url) {
    fprintf(stderr, "provider-rtt: URL too long\n");
    return -1;
  }
  size_t body = 0;
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const double t0 = now_ms();
  const CURLcode rc = curl_easy_perform(h);
  const double t1 = now_ms();
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK || status != 200 || body == 0) {
    fprintf(stderr, "provider-rtt: GET /call/%s: %s, HTTP %ld, %zu body bytes\n", id, curl_easy_strerror(rc), status,
            body);
    return -1;
  }
  return t1 - t0;
}

int main(int argc, char** argv) {
  long runs = 200, gap_ms = 0;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
    if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = parse_count("provider-rtt", argv[++i], "--runs", 1);
    } else if (strcmp(argv[i], "--gap-ms") == 0 && i + 1 < argc) {
      gap_ms = parse_count("provider-rtt", argv[++i], "--gap-ms", 0);
    } else {
      break;
    }
  }
  if (i >= argc || strcmp(argv[i], "--") != 0 || i + 1 >= argc) {
    fprintf(stderr, "usage: provider-rtt [--runs N] [--gap-ms G] -- CALL_ID [CALL_ID...]\n");
    return 2;
  }
  char** ids = argv + i + 1;
  const int nids = argc - i - 1;
  const char *base = getenv("VAPI_BASE_URL"), *key = getenv("VAPI_API_KEY");
  if (!base || !*base || !key || !*key) {
    fprintf(stderr, "provider-rtt: VAPI_BASE_URL and VAPI_API_KEY must be set\n");
    return 2;
  }
  char* auth = malloc(strlen(key) + 32);
  double* v = calloc((size_t)runs, sizeof *v);
  if (!auth || !v || curl_global_init(CURL_GLOBAL_DEFAULT) != 0) {
    fprintf(stderr, "provider-rtt: set-up failed\n");
    return 1;
  }
  sprintf(auth, "Authorization: Bearer %s", key);
  struct curl_slist* headers = curl_slist_append(NULL, auth);
  CURL* h = curl_easy_init();
  if (!h || !headers) {
    fprintf(stderr, "provider-rtt: set-up failed\n");
    return 1;
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, count_body);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);

  const double first = get_once(h, base, ids[0]);
  if (first < 0) return 1;
  for (long r = 0; r < runs; r++) {
    if (gap_ms > 0) usleep((useconds_t)(gap_ms * 1000));
    v[r] = get_once(h, base, ids[(r + 1) % nids]);
    if (v[r] < 0) return 1;
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  curl_global_cleanup();

  qsort(v, (size_t)runs, sizeof *v, cmp_double);
  printf(
      "{\"label\":\"provider round trip\",\"runs\":%ld,\"first_ms\":%.4f,\"min_ms\":%.4f,"
      "\"median_ms\":%.4f,\"p90_ms\":%.4f,\"max_ms\":%.4f,\"samples_ms\":[",
      runs, first, v[0], quantile(v, runs, 0.5), quantile(v, runs, 0.9), v[runs - 1]);
  for (long r = 0; r < runs; r++) printf("%s%.4f", r ? "," : "", v[r]);
  printf("]}\n");
  free(v);
  free(auth);
  return 0;
}
