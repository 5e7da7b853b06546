// The two team settings every arm runs with.
#ifndef QKP_BENCH_TEAM_H_
#define QKP_BENCH_TEAM_H_

namespace qkp_bench {

enum class Team { kRuntimeDefault, kForty };

inline const char* TeamName(Team team) {
  return team == Team::kForty ? "40" : "default";
}

// The team size the OpenMP runtime starts with. The first call records it,
// so it must come before anything changes the setting.
int RuntimeDefaultTeamSize();

// Applies a team setting to the calling host thread for one benchmark run
// and puts the runtime default back afterwards, so that no setting leaks
// into the next arm.
class TeamScope {
 public:
  explicit TeamScope(Team team);
  ~TeamScope();
  TeamScope(const TeamScope&) = delete;
  TeamScope& operator=(const TeamScope&) = delete;
};

// Threads that a parallel region started now really runs with.
int GrantedTeamSize();

}  // namespace qkp_bench

#endif  // QKP_BENCH_TEAM_H_
