// What the OpenMP runtime tells parallel regions about their team while a
// TeamProbe is alive: team_probe.cpp interposes omp_get_num_threads and
// omp_get_thread_num, so the module's own regions report to it. One probe
// at a time; arm it only around the calls it is meant to see.
#ifndef QKP_TESTS_TEAM_PROBE_H_
#define QKP_TESTS_TEAM_PROBE_H_

#include <cstdint>

namespace qkp_test {

class TeamProbe {
 public:
  TeamProbe();
  ~TeamProbe();
  TeamProbe(const TeamProbe&) = delete;
  TeamProbe& operator=(const TeamProbe&) = delete;

  // Smallest and largest team sizes reported; 0 when none was.
  int SmallestTeam() const;
  int LargestTeam() const;
  // Bit t is set when some thread was told it is thread t (t < 64).
  std::uint64_t ThreadNumbers() const;
};

}  // namespace qkp_test

#endif  // QKP_TESTS_TEAM_PROBE_H_
