/*
 * Sets and measures the calling thread's OpenMP team size, going back to a default that is
 * recorded once.
 */
#include "team.h"

#include <omp.h>

#include "quantization_kernels_parallel.h"

namespace qkp_bench {

int RuntimeDefaultTeamSize() {
  static const int size = omp_get_max_threads();
  return size;
}

TeamScope::TeamScope(Team team) {
  if (team == Team::kForty) {
    set_num_threads(40);
  } else {
    omp_set_num_threads(RuntimeDefaultTeamSize());
  }
}

TeamScope::~TeamScope() { omp_set_num_threads(RuntimeDefaultTeamSize()); }

int GrantedTeamSize() {
  int size = 0;
#pragma omp parallel
  {
    // Thread 0 alone writes the shared variable, so the threads do not race.
    if (omp_get_thread_num() == 0) size = omp_get_num_threads();
  }
  return size;
}

}  // namespace qkp_bench
