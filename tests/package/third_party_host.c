/* A host program of someone else's, built against an install with nothing
 * but pkg-config: it loads the installed plug-in by its path, as any host
 * does, finds both of the plug-in's classes and makes a watcher.
 *   third_party_host PLUGIN */
#include <dlfcn.h>
#include <host/runtime.h>
#include <stdio.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: third_party_host PLUGIN\n");
    return 64;
  }
  void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    fprintf(stderr, "cannot load the plug-in: %s\n", dlerror());
    return 1;
  }
  void (*ext_main)(void *) = (void (*)(void *))dlsym(module, "ext_main");
  if (!ext_main) {
    fprintf(stderr, "the plug-in has no entry point: %s\n", dlerror());
    return 1;
  }
  ext_main(NULL);
  const char *classes[] = {"dirsentry", "fseventstream"};
  for (int i = 0; i < 2; ++i) {
    host_class *c = class_findbyname(gensym("nobox"), gensym(classes[i]));
    if (!c) {
      fprintf(stderr, "the plug-in registered no class %s\n", classes[i]);
      return 1;
    }
    printf("%s\n", class_getname(c));
  }
  void *watcher = object_new(gensym("nobox"), gensym("dirsentry"), 0, NULL);
  if (!watcher) {
    fprintf(stderr, "the plug-in made no watcher\n");
    return 1;
  }
  return object_free(watcher) == HOST_ERR_NONE ? 0 : 1;
}
