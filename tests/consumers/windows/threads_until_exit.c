/*
 * A host that runs the kernels on a second thread and keeps that thread
 * until the process exits, as docs/windows.md asks of Windows hosts: the worked
 * example runs on the thread, the main thread reports and returns, and the
 * process must then exit by itself.
 */
#include <stdio.h>
#include <windows.h>

int run_worked_example(void);

static volatile LONG failures = -1;
static HANDLE done;

static DWORD WINAPI call_kernels_then_wait(LPVOID unused) {
  (void)unused;
  InterlockedExchange(&failures, run_worked_example());
  SetEvent(done);
  /* Stays until the process exits; its OpenMP threads stay with it. */
  Sleep(INFINITE);
  return 0;
}

int main(void) {
  HANDLE thread;
  done = CreateEventA(NULL, TRUE, FALSE, NULL);
  thread = CreateThread(NULL, 0, call_kernels_then_wait, NULL, 0, NULL);
  if (done == NULL || thread == NULL) {
    printf("could not start the thread: error %lu\n", GetLastError());
    return 1;
  }
  WaitForSingleObject(done, INFINITE);
  printf("kernels on a second thread: %s\n", failures == 0 ? "ok" : "WRONG");
  fflush(stdout);
  return failures == 0 ? 0 : 1;
}
