// Waiting for a forked child that runs kernel calls, so that a hang in the
// child becomes a test failure instead of a stuck test.
#ifndef QKP_TESTS_ROBUSTNESS_CHILD_PROCESS_H_
#define QKP_TESTS_ROBUSTNESS_CHILD_PROCESS_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace qkp_test {

// The child arms alarm(kChildAlarmSeconds) before its kernel calls; the
// parent waits a little longer before it kills the child itself.
constexpr unsigned kChildAlarmSeconds = 10;
constexpr auto kParentPatience = std::chrono::seconds(kChildAlarmSeconds + 5);

// Empty when the child exited 0, else what went wrong; a child still
// running past the parent's patience is killed and reported as hung.
inline std::string ChildOutcome(pid_t child) {
  const auto deadline = std::chrono::steady_clock::now() + kParentPatience;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return "child hung past the parent's patience";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    return "child hung: its kernel calls did not return within " +
           std::to_string(kChildAlarmSeconds) + " s";
  }
  return WIFEXITED(status)
             ? "child exited with " + std::to_string(WEXITSTATUS(status))
             : "child died of signal " + std::to_string(WTERMSIG(status));
}

}  // namespace qkp_test

#endif  // QKP_TESTS_ROBUSTNESS_CHILD_PROCESS_H_
