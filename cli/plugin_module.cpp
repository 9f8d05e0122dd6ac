/*
 * Picks a module path, loads it into the process and keeps the one function needed later.
 * load_plugin() takes the first candidate that exists and hands it to PluginLoader, which resolves
 * both entry points, runs ext_main and only then looks the class up. The resulting PluginModule
 * holds just a function pointer, so it can be copied freely but depends on the module staying
 * loaded.
 */
#include "plugin_module.h"

#include <dlfcn.h>
#include <host/runtime.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "dirsentry.h"

namespace dirsentry_cli {
namespace {

std::string executable_folder() {
  std::vector<char> buffer(4096);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long target silently, so a completely filled buffer counts as failure rather
  // than as a path.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
  std::string path(buffer.data(), static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

std::vector<std::string> candidate_paths(const std::string &explicit_path) {
  if (!explicit_path.empty()) return {explicit_path};
  // A variable that is set but empty counts as unset.
  if (const char *env = std::getenv("DIRSENTRY_PLUGIN"); env != nullptr && *env != '\0')
    return {env};
  std::string bin = executable_folder();
  if (bin.empty()) return {};
  std::vector<std::string> paths{bin + "/../lib/dirsentry/dirsentry.so"};
  std::string libdir = DIRSENTRY_INSTALL_LIBDIR;
  // An absolute libdir stands alone, while a relative one starts from the folder above the
  // program's: "lib64" gives bin/../lib64/dirsentry/dirsentry.so. Plain "lib" would only repeat
  // the first candidate.
  if (libdir.front() == '/')
    paths.push_back(libdir + "/dirsentry/dirsentry.so");
  else if (libdir != "lib")
    paths.push_back(bin + "/../" + libdir + "/dirsentry/dirsentry.so");
  return paths;
}

std::string joined(const std::vector<std::string> &paths) {
  std::string text;
  for (const std::string &p : paths) text += (text.empty() ? "" : ", ") + p;
  return text.empty() ? "(no place to look: the program's own location is unknown)" : text;
}

PluginLoadResult failed(ExitStatus status, std::string error) {
  return PluginLoadResult{std::nullopt, status, std::move(error)};
}

}  // namespace

struct PluginLoader {
  static PluginLoadResult load(const std::string &path) {
    // dlopen searches the library path for a bare name; a module is a file.
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
      return failed(kExitBadPlugin, "cannot load the plug-in " + path + ": " + dlerror());
    using Entry = void (*)(void *);  // the host passes nothing it needs
    auto ext_main = reinterpret_cast<Entry>(dlsym(handle, "ext_main"));
    auto find_stream =
        reinterpret_cast<decltype(&dirsentry_findstream)>(dlsym(handle, "dirsentry_findstream"));
    if (ext_main == nullptr || find_stream == nullptr)
      return failed(kExitBadPlugin, "the plug-in " + path +
                                        " is not a dirsentry module (it lacks ext_main or "
                                        "dirsentry_findstream)");
    // The class is registered during this call, so the lookup below has to come after it.
    ext_main(nullptr);
    if (class_findbyname(gensym("nobox"), gensym("dirsentry")) == nullptr)
      return failed(kExitBadPlugin,
                    "the plug-in " + path + " did not register the class \"dirsentry\"");
    PluginModule module;
    module.find_stream_ = find_stream;
    return PluginLoadResult{module, kExitOk, {}};
  }
};

ConstFSEventStreamRef PluginModule::stream_of(void *instance) const {
  // Starts as null so that an instance for which no record is filled in yields a null stream.
  fseventstream *record = nullptr;
  find_stream_(static_cast<dirsentry *>(instance), &record);
  return record == nullptr ? nullptr : record->stream;
}

PluginLoadResult load_plugin(const std::string &explicit_path) {
  std::vector<std::string> paths = candidate_paths(explicit_path);
  for (const std::string &path : paths) {
    // Existence alone decides: once a file is found, a failure to load it is final and later
    // candidates are not tried.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return PluginLoader::load(path);
  }
  return failed(kExitNoPlugin, "plug-in module not found; tried " + joined(paths) +
                                   " (use --plugin PATH or set DIRSENTRY_PLUGIN)");
}

}  // namespace dirsentry_cli
