// main() of the test programs on Windows. Under wine, a process in which an
// OpenMP region ran on a thread other than the main one can hang in its
// exit path (libgomp's and winpthreads' teardown), with or without this
// library in it; a plain OpenMP program shows it too. The tests have
// reported by then, so the process ends without that teardown.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  return status;
}
