// The host application's bundle on this system: the folder the executable
// lives in, or, when that folder is named "bin", the install prefix above it.
#include <unistd.h>

#include <climits>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cf/object.h"
#include "cf/url.h"
#include "export.h"

struct cf_bundle {
  explicit cf_bundle(std::string folder)
      : header(platform::cf::make_immortal_header(platform::cf::Type::bundle)),
        path(std::move(folder)) {}

  platform::cf::Header header;
  std::string path;
};

// Immortal, equal only to itself, described by its address.
const platform::cf::TypeOperations platform::cf::bundle_operations = {"CFBundle", nullptr, nullptr,
                                                                      nullptr, nullptr};

namespace platform {
namespace {

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string parent_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

std::optional<std::string> default_bundle_path() {
  char exe[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof exe) return std::nullopt;
  const std::string folder = parent_of(std::string_view(exe, static_cast<size_t>(length)));
  if (folder.empty()) return std::nullopt;
  const std::string_view name = std::string_view(folder).substr(folder.rfind('/') + 1);
  if (name == "bin") return parent_of(folder);
  return folder;
}

class MainBundle {
 public:
  cf_bundle *get() {
    std::lock_guard lock(mutex_);
    if (!resolved_) {
      current_ = bundle_for(default_bundle_path());
      resolved_ = true;
    }
    return current_;
  }
  void set(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    current_ = bundle_for(std::move(path));
    resolved_ = true;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    resolved_ = false;
  }

 private:
  // Callers do not own the bundle they get, so a bundle once handed out is
  // kept for the life of the process; one object per distinct path.
  cf_bundle *bundle_for(std::optional<std::string> path) {
    if (!path || path->empty()) return nullptr;
    std::string normalized = without_trailing_slashes(std::move(*path));
    for (cf_bundle &bundle : bundles_) {
      if (bundle.path == normalized) return &bundle;
    }
    return &bundles_.emplace_back(std::move(normalized));
  }

  std::mutex mutex_;
  std::list<cf_bundle> bundles_;
  cf_bundle *current_ = nullptr;
  bool resolved_ = false;
};

MainBundle &main_bundle() {
  static MainBundle bundle;
  return bundle;
}

}  // namespace
}  // namespace platform

extern "C" PLATFORM_EXPORT CFTypeID CFBundleGetTypeID(void) {
  return platform::cf::type_id(platform::cf::Type::bundle);
}

extern "C" PLATFORM_EXPORT CFBundleRef CFBundleGetMainBundle(void) {
  return platform::main_bundle().get();
}

extern "C" PLATFORM_EXPORT CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) {
  return bundle ? platform::cf::make_file_url(bundle->path) : nullptr;
}

extern "C" PLATFORM_EXPORT void platform_set_main_bundle_path(const char *path) {
  platform::main_bundle().set(path ? std::optional<std::string>(path) : std::nullopt);
}

extern "C" PLATFORM_EXPORT void platform_reset_main_bundle(void) {
  platform::main_bundle().reset();
}
