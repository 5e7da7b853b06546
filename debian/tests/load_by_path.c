/*
 * Loads the module by path, checks that it gives each of the five
 * functions, then loads a plugin that calls them and runs it.
 *   load_by_path MODULE PLUGIN
 */
#include <dlfcn.h>
#include <stdio.h>

typedef int (*RunWorkedExample)(void);

int main(int argc, char** argv) {
  static const char* const kExports[] = {
      "set_num_threads", "get_num_threads", "compress_int4_weight",
      "extract_int8_weight_to_float", "extract_int4_weight_to_float"};
  void* module;
  void* plugin;
  RunWorkedExample run;
  size_t i;
  if (argc != 3) {
    fprintf(stderr, "usage: %s MODULE PLUGIN\n", argv[0]);
    return 2;
  }
  /* RTLD_GLOBAL: the plugin's undefined symbols bind to the module. */
  module = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
  if (module == NULL) {
    fprintf(stderr, "dlopen %s: %s\n", argv[1], dlerror());
    return 1;
  }
  for (i = 0; i < sizeof kExports / sizeof kExports[0]; i++) {
    if (dlsym(module, kExports[i]) == NULL) {
      fprintf(stderr, "%s lacks %s\n", argv[1], kExports[i]);
      return 1;
    }
  }
  plugin = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  if (plugin == NULL) {
    fprintf(stderr, "dlopen %s: %s\n", argv[2], dlerror());
    return 1;
  }
  *(void**)&run = dlsym(plugin, "run_worked_example");
  if (run == NULL) {
    fprintf(stderr, "%s lacks run_worked_example\n", argv[2]);
    return 1;
  }
  return run() == 0 ? 0 : 1;
}
