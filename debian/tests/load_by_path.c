/*
 * Loads a library by path, checks that it gives each of the named
 * functions, then loads a plugin that calls them and runs its entry point.
 *   load_by_path LIBRARY PLUGIN ENTRY FUNCTION...
 */
#include <dlfcn.h>
#include <stdio.h>

typedef int (*PluginEntry)(void);

int main(int argc, char** argv) {
  void* library;
  void* plugin;
  PluginEntry run;
  int i;
  if (argc < 5) {
    fprintf(stderr, "usage: %s LIBRARY PLUGIN ENTRY FUNCTION...\n", argv[0]);
    return 2;
  }
  /* RTLD_GLOBAL: the plugin's undefined symbols bind to the library. */
  library = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
  if (library == NULL) {
    fprintf(stderr, "dlopen %s: %s\n", argv[1], dlerror());
    return 1;
  }
  for (i = 4; i < argc; i++) {
    if (dlsym(library, argv[i]) == NULL) {
      fprintf(stderr, "%s lacks %s\n", argv[1], argv[i]);
      return 1;
    }
  }
  plugin = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  if (plugin == NULL) {
    fprintf(stderr, "dlopen %s: %s\n", argv[2], dlerror());
    return 1;
  }
  *(void**)&run = dlsym(plugin, argv[3]);
  if (run == NULL) {
    fprintf(stderr, "%s lacks %s\n", argv[2], argv[3]);
    return 1;
  }
  return run() == 0 ? 0 : 1;
}
