/*
 * Loads the module by its full path with plain LoadLibraryA and prints the
 * outcome: Windows then looks for the module's own DLLs beside this
 * executable and on PATH, not beside the module, so from a folder of its
 * own this fails with error 126 (ERROR_MOD_NOT_FOUND).
 */
#include <stdio.h>
#include <windows.h>

int main(int argc, char** argv) {
  HMODULE module;
  if (argc != 2) {
    fprintf(stderr, "usage: plain_load_library FULL_PATH_OF_MODULE\n");
    return 2;
  }
  module = LoadLibraryA(argv[1]);
  if (module == NULL) {
    printf("LoadLibraryA failed: error %lu\n", GetLastError());
    return 1;
  }
  printf("LoadLibraryA loaded the module\n");
  return 0;
}
