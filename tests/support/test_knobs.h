// The environment variables that steer the tests. Each is read once; none
// changes what a test proves, only how much of it runs or which random
// inputs it draws.
#ifndef QKP_TESTS_SUPPORT_TEST_KNOBS_H_
#define QKP_TESTS_SUPPORT_TEST_KNOBS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace qkp_test {

// The seed of this run's random inputs: QKP_TEST_SEED when set (decimal or
// 0x-hex), else a fresh one. Printed on first use and recorded as a test
// property, so that any run can be replayed.
inline std::uint32_t TestSeed() {
  static const std::uint32_t seed = [] {
    const char* text = std::getenv("QKP_TEST_SEED");
    const std::uint32_t chosen =
        text ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0))
             : std::random_device{}();
    std::printf("QKP_TEST_SEED=%u replays this run's random inputs\n", chosen);
    std::fflush(stdout);
    return chosen;
  }();
  ::testing::Test::RecordProperty("QKP_TEST_SEED", std::to_string(seed));
  return seed;
}

inline bool EnvironmentFlag(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr && text[0] == '1';
}

// QKP_ROBUST_QUICK=1 (the sanitizer presets): every shape and alignment
// class still runs on the best target, the slow sweeps share the rest out
// over the other targets.
inline bool RobustQuickMode() {
  static const bool quick = EnvironmentFlag("QKP_ROBUST_QUICK");
  return quick;
}

// QKP_FULL_SWEEP=1 (the ctest label `sweep`): sweeps that sample their grid
// on every run walk all of it.
inline bool FullSweep() {
  static const bool full = EnvironmentFlag("QKP_FULL_SWEEP");
  return full;
}

// Integer from the environment, or -1 when unset.
inline int EnvironmentInt(const char* name) {
  const char* text = std::getenv(name);
  return text ? std::atoi(text) : -1;
}

}  // namespace qkp_test

#endif  // QKP_TESTS_SUPPORT_TEST_KNOBS_H_
