/* What one short kernel call costs a host thread with the default team
 * while another host thread's team exists, has been set back, or has gone.
 * The call is so small that its time is the parallel region's. Each case is
 * measured in pairs of blocks, the case's and one alone, in alternating
 * order, so that drift between blocks cancels in the ratio. Prints one JSON
 * object. */
#define _GNU_SOURCE
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quantization_kernels_parallel.h"

enum {
  kRows = 16,
  kBytesPerRow = 64,
  kCallsPerBlock = 40,
  kPairsPerCase = 8,
  kSettleMicroseconds = 2000,
  kMicrosecondsBetweenCalls = 200,
};
/* A busy machine can make a call take milliseconds: past this, the run
 * stops after the current pair. */
static const double kBudgetSeconds = 4.0;

static int8_t weight[kRows * kBytesPerRow];
static float scales[kRows];

/* One call, its output reused: its time is the parallel region's. */
static void TinyCall(void) {
  static _Thread_local float out[kRows * kBytesPerRow];
  extract_int8_weight_to_float(weight, scales, out, kRows, kBytesPerRow);
}

static int AllowedCpus(void) {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return omp_get_num_procs();
  return CPU_COUNT(&set);
}

/* --- The other host thread's teams ------------------------------------- */

static void TeamOf2(void) {
  omp_set_num_threads(2);
  TinyCall();
}

static void TeamOfCpus(void) {
  omp_set_num_threads(AllowedCpus());
  TinyCall();
}

static void TeamOf40(void) {
  set_num_threads(40);
  TinyCall();
}

static void TeamOf40ThenDefault(void) {
  const int default_team = omp_get_max_threads();
  TeamOf40();
  omp_set_num_threads(default_team);
  TinyCall();
}

typedef struct {
  const char* name;
  void (*make_team)(void); /* run on the other host thread */
  int other_stays;         /* idles until released, else it exits */
} Case;

static const Case kCases[] = {
    {"other_team_2", TeamOf2, 1},   {"other_team_cpus", TeamOfCpus, 1},
    {"other_team_40", TeamOf40, 1}, {"other_set_back", TeamOf40ThenDefault, 1},
    {"other_exited", TeamOf40, 0},
};
enum { kCaseCount = sizeof kCases / sizeof kCases[0] };

typedef struct {
  pthread_t thread;
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  const Case* c;
  int team_made, released;
} OtherThread;

static void Signal(OtherThread* other, int* flag) {
  pthread_mutex_lock(&other->mutex);
  *flag = 1;
  pthread_cond_broadcast(&other->changed);
  pthread_mutex_unlock(&other->mutex);
}

static void AwaitFlag(OtherThread* other, const int* flag) {
  pthread_mutex_lock(&other->mutex);
  while (!*flag) pthread_cond_wait(&other->changed, &other->mutex);
  pthread_mutex_unlock(&other->mutex);
}

static void* OtherThreadMain(void* arg) {
  OtherThread* other = arg;
  other->c->make_team();
  if (!other->c->other_stays) return NULL;
  Signal(other, &other->team_made);
  AwaitFlag(other, &other->released);
  return NULL;
}

static void Fail(const char* what) {
  fprintf(stderr, "qkp_region_cost: %s failed\n", what);
  exit(1);
}

/* Returns once the other thread's team exists (or the thread has ended). */
static void StartOther(OtherThread* other, const Case* c) {
  memset(other, 0, sizeof *other);
  other->c = c;
  pthread_mutex_init(&other->mutex, NULL);
  pthread_cond_init(&other->changed, NULL);
  if (pthread_create(&other->thread, NULL, OtherThreadMain, other) != 0)
    Fail("pthread_create");
  if (c->other_stays)
    AwaitFlag(other, &other->team_made);
  else
    pthread_join(other->thread, NULL);
}

static void StopOther(OtherThread* other) {
  if (other->c->other_stays) {
    Signal(other, &other->released);
    pthread_join(other->thread, NULL);
  }
  pthread_mutex_destroy(&other->mutex);
  pthread_cond_destroy(&other->changed);
}

/* --- Timing ------------------------------------------------------------- */

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

static int Ascending(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

/* The median of the values, which it sorts in place. */
static double Median(double* values, int count) {
  qsort(values, (size_t)count, sizeof values[0], Ascending);
  return count % 2 ? values[count / 2]
                   : 0.5 * (values[count / 2 - 1] + values[count / 2]);
}

/* Lets threads that just started or ended finish before the block. */
static void Settle(void) {
  const struct timespec pause = {0, kSettleMicroseconds * 1000L};
  nanosleep(&pause, NULL);
}

/* The host's own work between two calls. Back to back, a call would find
 * the team's threads still spinning from the last one, however briefly the
 * runtime lets them spin. */
static void WorkBetweenCalls(void) {
  const double end = Now() + 1e-6 * kMicrosecondsBetweenCalls;
  while (Now() < end) {
  }
}

/* Times kCallsPerBlock calls into seconds[] and returns their median. The
 * first call, untimed, wakes this thread's team from its sleep. */
static double TimeBlock(double* seconds) {
  Settle();
  TinyCall();
  for (int k = 0; k < kCallsPerBlock; ++k) {
    WorkBetweenCalls();
    const double start = Now();
    TinyCall();
    seconds[k] = Now() - start;
  }
  return Median(seconds, kCallsPerBlock);
}

static double TimeCaseBlock(const Case* c, double* seconds) {
  OtherThread other;
  StartOther(&other, c);
  const double median = TimeBlock(seconds);
  StopOther(&other);
  return median;
}

/* --- Measurement and report --------------------------------------------- */

typedef struct {
  double seconds[kPairsPerCase * kCallsPerBlock];
  double over_alone[kPairsPerCase];
} CaseTimes;

static CaseTimes case_times[kCaseCount];
static double alone_seconds[kCaseCount * kPairsPerCase * kCallsPerBlock];

/* The cases take turns, pair by pair, so that each spans the whole run.
 * Returns the number of pairs measured. */
static int MeasurePairs(void) {
  const double end = Now() + kBudgetSeconds;
  int pair = 0;
  for (; pair < kPairsPerCase && Now() < end; ++pair) {
    for (int i = 0; i < kCaseCount; ++i) {
      double* in_case = case_times[i].seconds + pair * kCallsPerBlock;
      double* alone = alone_seconds + (pair * kCaseCount + i) * kCallsPerBlock;
      double case_median, alone_median;
      if (pair % 2 == 0) {
        case_median = TimeCaseBlock(&kCases[i], in_case);
        alone_median = TimeBlock(alone);
      } else {
        alone_median = TimeBlock(alone);
        case_median = TimeCaseBlock(&kCases[i], in_case);
      }
      case_times[i].over_alone[pair] = case_median / alone_median;
    }
  }
  return pair;
}

static double MedianMicroseconds(double* seconds, int count) {
  return 1e6 * Median(seconds, count);
}

static void PrintReport(int pairs) {
  const int calls = pairs * kCallsPerBlock;
  printf("{\"threads\": %d, \"cpus\": %d, ", omp_get_max_threads(),
         AllowedCpus());
  printf(
      "\"call\": \"extract_int8_weight_to_float, %d rows x %d bytes, "
      "output reused, %d us apart\", ",
      kRows, kBytesPerRow, kMicrosecondsBetweenCalls);
  printf("\"cases\": {\"alone\": {\"us\": %.4g}",
         MedianMicroseconds(alone_seconds, kCaseCount * calls));
  for (int i = 0; i < kCaseCount; ++i) {
    printf(", \"%s\": {\"us\": %.4g, \"over_alone\": %.4g}", kCases[i].name,
           MedianMicroseconds(case_times[i].seconds, calls),
           Median(case_times[i].over_alone, pairs));
  }
  printf("}}\n");
}

int main(void) {
  for (int i = 0; i < kRows * kBytesPerRow; ++i) weight[i] = (int8_t)i;
  for (int i = 0; i < kRows; ++i) scales[i] = 0.5f;
  TinyCall(); /* this thread's team, made before any block */
  const int pairs = MeasurePairs();
  if (pairs < kPairsPerCase)
    fprintf(stderr, "qkp_region_cost: out of time after %d of %d pairs\n",
            pairs, kPairsPerCase);
  PrintReport(pairs);
  return 0;
}
