/* What the module's fork handling adds to each fork() of a host, with and
 * without an OpenMP pool on the forking thread.
 *
 *   qkp_fork_cost MODULE [ROUNDS]
 *
 * Each round runs this program twice more, once without the module and
 * once with it loaded (dlopen: loading registers the handling), in
 * alternating order; each of those forks kForks times per case and prints
 * its medians. The run without the module loads every library that the
 * module brings in (its dependencies, found by a first run that loads it),
 * so that the two processes differ by the module's own mappings only and
 * not by libstdc++'s or Highway's, which fork() would also copy. The child of
 * each fork exits at once. The cases: no_pool: the forking thread has never run
 * a region; the time of fork(). pool: the forking thread ran a region of its
 * own (the default team) before each fork; the time of fork(), and of the
 * parent's next region after it, which with the module must start the team's
 * threads again. Before each fork the host sleeps kSettleMicroseconds, so that
 * the pool's idle threads are asleep, as between a host's calls. Prints, per
 * case and figure, the median over rounds of each run's median, its range, and
 * the same for the paired difference (with the module minus without) in
 * microseconds. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <omp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum {
  kForks = 100,
  kSettleMicroseconds = 20000,
  kDefaultRounds = 10,
  kFigures = 3, /* no_pool fork, pool fork, pool next region */
  kMaxRounds = 100,
};

static const char* const kFigureNames[kFigures] = {"no_pool_fork", "pool_fork",
                                                   "pool_next_region"};

static double Now(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

static void Settle(void) {
  struct timespec pause = {0, kSettleMicroseconds * 1000L};
  nanosleep(&pause, NULL);
}

static int CompareDoubles(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double Median(double* values, int count) {
  qsort(values, count, sizeof *values, CompareDoubles);
  return count % 2 ? values[count / 2]
                   : (values[count / 2 - 1] + values[count / 2]) / 2;
}

static volatile int region_sink;

static void Region(void) {
#pragma omp parallel
  {
    if (omp_get_thread_num() == 0) region_sink = omp_get_num_threads();
  }
}

/* Microseconds of one fork() in the parent; the child exits at once. */
static double TimedFork(void) {
  const double start = Now();
  const pid_t child = fork();
  if (child == 0) _exit(0);
  const double elapsed = Now() - start;
  if (child < 0) {
    perror("fork");
    exit(2);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return elapsed;
}

static int PrintLoadedFile(struct dl_phdr_info* info, size_t size,
                           void* module) {
  (void)size;
  const char* name = info->dlpi_name;
  if (name[0] == '/' && strcmp(name, (const char*)module) != 0) {
    printf("%s\n", name);
  }
  return 0;
}

/* Prints the file of every shared library loaded once the module is. */
static int ListLoadedFiles(const char* module) {
  void* const loaded = dlopen(module, RTLD_NOW | RTLD_LOCAL);
  struct link_map* map = NULL;
  if (!loaded || dlinfo(loaded, RTLD_DI_LINKMAP, &map) != 0) {
    fprintf(stderr, "cannot load %s: %s\n", module, dlerror());
    return 2;
  }
  dl_iterate_phdr(PrintLoadedFile, map->l_name);
  return 0;
}

/* One process's medians, printed on one line, after loading `files`
 * by path: the module's dependencies, and the module last or not. */
static int Measure(char** files, int count) {
  for (int i = 0; i < count; ++i) {
    if (!dlopen(files[i], RTLD_NOW | RTLD_LOCAL)) {
      fprintf(stderr, "cannot load %s: %s\n", files[i], dlerror());
      return 2;
    }
  }
  static double samples[kFigures][kForks];
  for (int i = 0; i < kForks; ++i) {
    Settle();
    samples[0][i] = TimedFork();
  }
  Region();
  for (int i = 0; i < kForks; ++i) {
    Settle();
    samples[1][i] = TimedFork();
    const double start = Now();
    Region();
    samples[2][i] = Now() - start;
  }
  for (int f = 0; f < kFigures; ++f) {
    printf("%s%.3f", f ? " " : "", Median(samples[f], kForks));
  }
  printf(" %d\n", region_sink);
  return 0;
}

/* Runs `self --measure FILES`, reading its figures and team. */
static int RunMeasurement(const char* self, const char* files,
                          double figures[kFigures], int* team) {
  char command[16384];
  snprintf(command, sizeof command, "'%s' --measure %s", self, files);
  FILE* output = popen(command, "r");
  if (output == NULL) return 0;
  int read = 0;
  for (int f = 0; f < kFigures; ++f) read += fscanf(output, "%lf", &figures[f]);
  read += fscanf(output, "%d", team);
  return pclose(output) == 0 && read == kFigures + 1;
}

static void Summarize(const char* name, double* values, int rounds) {
  double sorted[kMaxRounds];
  memcpy(sorted, values, rounds * sizeof *values);
  const double median = Median(sorted, rounds);
  printf("  %-34s %9.1f  (%.1f to %.1f)\n", name, median, sorted[0],
         sorted[rounds - 1]);
}

/* Appends ` 'word'` to `list`, which holds `size` bytes. */
static int Append(char* list, size_t size, const char* word) {
  const size_t used = strlen(list);
  const int wrote = snprintf(list + used, size - used, " '%s'", word);
  return wrote > 0 && (size_t)wrote < size - used;
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "--measure") == 0) {
    return Measure(argv + 2, argc - 2);
  }
  if (argc == 3 && strcmp(argv[1], "--list") == 0) {
    return ListLoadedFiles(argv[2]);
  }
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s MODULE [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc == 3 ? atoi(argv[2]) : kDefaultRounds;
  if (rounds < 1 || rounds > kMaxRounds) {
    fprintf(stderr, "ROUNDS: 1 to %d\n", kMaxRounds);
    return 2;
  }
  /* This program's file: /proc/self/exe would name the shell of popen. */
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    perror("readlink /proc/self/exe");
    return 2;
  }
  self[length] = '\0';
  /* The libraries the module brings in, for the run without it. */
  static char dependencies[8192], with_module[12288];
  char list_command[8192];
  snprintf(list_command, sizeof list_command, "'%s' --list '%s'", self,
           argv[1]);
  FILE* listed = popen(list_command, "r");
  char file[4096];
  while (listed != NULL && fgets(file, sizeof file, listed) != NULL) {
    file[strcspn(file, "\n")] = '\0';
    if (!Append(dependencies, sizeof dependencies, file)) return 2;
  }
  if (listed == NULL || pclose(listed) != 0) {
    fprintf(stderr, "cannot list what %s loads\n", argv[1]);
    return 2;
  }
  snprintf(with_module, sizeof with_module, "%s", dependencies);
  if (!Append(with_module, sizeof with_module, argv[1])) return 2;
  double without[kFigures][kMaxRounds], with[kFigures][kMaxRounds];
  double added[kFigures][kMaxRounds], added_with_pool[kMaxRounds];
  int team = 0;
  for (int r = 0; r < rounds; ++r) {
    double a[kFigures], b[kFigures];
    const int module_first = r % 2;
    const int ok = module_first
                       ? RunMeasurement(self, with_module, b, &team) &&
                             RunMeasurement(self, dependencies, a, &team)
                       : RunMeasurement(self, dependencies, a, &team) &&
                             RunMeasurement(self, with_module, b, &team);
    if (!ok) {
      fprintf(stderr, "round %d: a measurement failed\n", r + 1);
      return 1;
    }
    for (int f = 0; f < kFigures; ++f) {
      without[f][r] = a[f];
      with[f][r] = b[f];
      added[f][r] = b[f] - a[f];
    }
    added_with_pool[r] = added[1][r] + added[2][r];
  }
  printf(
      "fork cost, microseconds: median over %d rounds of each run's "
      "median of %d forks (min to max over rounds); team of %d\n",
      rounds, kForks, team);
  for (int f = 0; f < kFigures; ++f) {
    printf("%s\n", kFigureNames[f]);
    Summarize("without the module", without[f], rounds);
    Summarize("with the module", with[f], rounds);
    Summarize("added (paired difference)", added[f], rounds);
  }
  printf("pool: fork and next region\n");
  Summarize("added (paired difference)", added_with_pool, rounds);
  return 0;
}
