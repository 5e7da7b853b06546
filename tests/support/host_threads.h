// Host threads with a chosen OpenMP team setting, and the team that a
// parallel region really gets.
#ifndef QKP_TESTS_SUPPORT_HOST_THREADS_H_
#define QKP_TESTS_SUPPORT_HOST_THREADS_H_

#include <omp.h>

#include <ostream>
#include <thread>
#include <utility>

#include "quantization_kernels_parallel.h"

namespace qkp_test {

enum class TeamSetting { kRuntimeDefault, kAfterSetNumThreads };

inline const char* TeamSettingName(TeamSetting team) {
  return team == TeamSetting::kRuntimeDefault ? "RuntimeDefaultTeam"
                                              : "AfterSetNumThreads";
}

inline void PrintTo(TeamSetting team, std::ostream* os) {
  *os << TeamSettingName(team);
}

// Runs `body` on a new host thread and waits for it. OpenMP settings are
// per host thread, so the new one starts at the runtime's defaults whatever
// the caller did, and nothing set inside leaks into later tests.
template <typename Body>
void OnHostThread(TeamSetting team, Body&& body) {
  std::thread host([&] {
    if (team == TeamSetting::kAfterSetNumThreads) set_num_threads(1);
    std::forward<Body>(body)();
  });
  host.join();
}

// Threads that a parallel region started now on this thread runs with.
inline int GrantedTeamSize() {
  int team = 0;
#pragma omp parallel
  {
    if (omp_get_thread_num() == 0) team = omp_get_num_threads();
  }
  return team;
}

}  // namespace qkp_test

#endif  // QKP_TESTS_SUPPORT_HOST_THREADS_H_
