/* A plain C program, without the library: 400 empty parallel regions of
 * the default team, timed one by one, first alone, then while another
 * thread's idle 40-thread pool exists. bench/rounds.py checks that the
 * benchmark's cross-effect arm agrees with it. Prints one JSON object. */
#include <omp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { kRegions = 400 };

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static int Ascending(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static volatile int region_count;

static void EmptyRegion(void) {
#pragma omp parallel
  {
    if (omp_get_thread_num() == 0) region_count++;
  }
}

/* Prints the fastest region, the tenth percentile and the median. */
static void TimeRegions(const char* name, const char* separator) {
  double seconds[kRegions];
  EmptyRegion();
  for (int k = 0; k < kRegions; ++k) {
    const double start = Now();
    EmptyRegion();
    seconds[k] = Now() - start;
  }
  qsort(seconds, kRegions, sizeof seconds[0], Ascending);
  printf(
      "\"%s\": {\"min_seconds\": %.9g, \"p10_seconds\": %.9g, "
      "\"median_seconds\": %.9g}%s",
      name, seconds[0], seconds[kRegions / 10], seconds[kRegions / 2],
      separator);
}

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int pool_made, done;

static void* FortyThreadPool(void* unused) {
  (void)unused;
  omp_set_num_threads(40);
  EmptyRegion();
  pthread_mutex_lock(&mutex);
  pool_made = 1;
  pthread_cond_broadcast(&changed);
  while (!done) pthread_cond_wait(&changed, &mutex);
  pthread_mutex_unlock(&mutex);
  return NULL;
}

int main(void) {
  printf("{\"threads\": %d, ", omp_get_max_threads());
  TimeRegions("alone", ", ");
  pthread_t other;
  pthread_create(&other, NULL, FortyThreadPool, NULL);
  pthread_mutex_lock(&mutex);
  while (!pool_made) pthread_cond_wait(&changed, &mutex);
  pthread_mutex_unlock(&mutex);
  TimeRegions("pool_idle", "}\n");
  pthread_mutex_lock(&mutex);
  done = 1;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&mutex);
  pthread_join(other, NULL);
  return 0;
}
