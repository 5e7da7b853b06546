/*
 * Linked into a consumer program: when the program ends, fails it unless
 * exactly one OpenMP runtime (libgomp, LLVM's libomp, Intel's libiomp5) is
 * mapped into the process. Two runtimes would mean the module's OpenMP calls
 * could bind to one and its threads to the other.
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char* const kRuntimes[] = {"libgomp", "libomp", "libiomp5"};
enum { kRuntimeCount = sizeof kRuntimes / sizeof kRuntimes[0] };

/* The file name part of a /proc/self/maps line, or "". */
static const char* mapped_file_name(const char* line) {
  const char* slash = strrchr(line, '/');
  return slash ? slash + 1 : "";
}

static int name_starts_with(const char* name, const char* stem) {
  const size_t length = strlen(stem);
  return strncmp(name, stem, length) == 0 &&
         (name[length] == '.' || name[length] == '-');
}

__attribute__((destructor)) static void check_one_openmp_runtime(void) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (!maps) {
    fprintf(stderr, "cannot read /proc/self/maps\n");
    _exit(3);
  }
  char seen[kRuntimeCount][256] = {{0}};
  int distinct = 0;
  char line[4096];
  while (fgets(line, sizeof line, maps)) {
    line[strcspn(line, "\n")] = '\0';
    const char* name = mapped_file_name(line);
    for (int r = 0; r < kRuntimeCount; r++) {
      if (name_starts_with(name, kRuntimes[r]) && seen[r][0] == '\0') {
        snprintf(seen[r], sizeof seen[r], "%s", strchr(line, '/'));
        distinct++;
      }
    }
  }
  fclose(maps);
  for (int r = 0; r < kRuntimeCount; r++) {
    if (seen[r][0]) printf("OpenMP runtime mapped: %s\n", seen[r]);
  }
  fflush(stdout);
  if (distinct != 1) {
    fprintf(stderr, "expected exactly one OpenMP runtime, found %d\n",
            distinct);
    _exit(3);
  }
}
