// Interposes the two OpenMP queries that a kernel's region makes: the
// executable's definitions come first in the dynamic linker's search, so
// the module's calls land here and are passed on to the runtime's own.
#include "team_probe.h"

#include <dlfcn.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace {

using Query = int (*)();

Query RuntimeQuery(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) std::abort();
  return reinterpret_cast<Query>(symbol);
}

std::atomic<bool> armed{false};
std::atomic<int> smallest_team{INT_MAX};
std::atomic<int> largest_team{0};
std::atomic<std::uint64_t> thread_numbers{0};

void RecordTeam(int team) {
  int seen = smallest_team.load();
  while (team < seen && !smallest_team.compare_exchange_weak(seen, team)) {
  }
  seen = largest_team.load();
  while (team > seen && !largest_team.compare_exchange_weak(seen, team)) {
  }
}

}  // namespace

extern "C" int omp_get_num_threads() {
  static const Query runtime = RuntimeQuery("omp_get_num_threads");
  const int team = runtime();
  if (armed.load(std::memory_order_relaxed)) RecordTeam(team);
  return team;
}

extern "C" int omp_get_thread_num() {
  static const Query runtime = RuntimeQuery("omp_get_thread_num");
  const int thread = runtime();
  if (armed.load(std::memory_order_relaxed) && thread >= 0 && thread < 64) {
    thread_numbers.fetch_or(std::uint64_t{1} << thread);
  }
  return thread;
}

namespace qkp_test {

TeamProbe::TeamProbe() {
  smallest_team = INT_MAX;
  largest_team = 0;
  thread_numbers = 0;
  armed = true;
}

TeamProbe::~TeamProbe() { armed = false; }

int TeamProbe::SmallestTeam() const {
  return largest_team.load() == 0 ? 0 : smallest_team.load();
}

int TeamProbe::LargestTeam() const { return largest_team.load(); }

std::uint64_t TeamProbe::ThreadNumbers() const { return thread_numbers.load(); }

}  // namespace qkp_test
