// The system version this layer reports. This system has no version on the
// desktop platform's scale, so a fixed compatibility version stands in:
// 10.13.0, the first with clone events. Nothing here ever reports a clone, so
// code that filters clone-only events loses nothing by it.
#include <platform/CoreFoundation.h>
#include <platform/control.h>

#include <atomic>
#include <cstdint>

#include "export.h"

namespace platform {
namespace {

// The three numbers are packed in one word so that a reader never sees half
// of an update. Each field saturates at 2^21 - 1; negative minor and patch
// numbers read as 0.
constexpr int kFieldBits = 21;
constexpr uint64_t kFieldMax = (uint64_t{1} << kFieldBits) - 1;
constexpr uint64_t kUnreadable = uint64_t{1} << 63;

constexpr uint64_t field(long value) {
  if (value < 0) return 0;
  return static_cast<uint64_t>(value) > kFieldMax ? kFieldMax : static_cast<uint64_t>(value);
}

constexpr uint64_t pack(long major, long minor, long patch) {
  if (major < 0) return kUnreadable;
  return field(major) << (2 * kFieldBits) | field(minor) << kFieldBits | field(patch);
}

constexpr uint64_t kDefault = pack(10, 13, 0);

std::atomic<uint64_t> s_version{kDefault};

}  // namespace
}  // namespace platform

using platform::s_version;

extern "C" PLATFORM_EXPORT Boolean CFOperatingSystemVersionGet(CFOperatingSystemVersion *out) {
  const uint64_t packed = s_version.load(std::memory_order_relaxed);
  if (!out || (packed & platform::kUnreadable)) return false;
  const uint64_t mask = platform::kFieldMax;
  out->majorVersion = static_cast<CFIndex>(packed >> (2 * platform::kFieldBits) & mask);
  out->minorVersion = static_cast<CFIndex>(packed >> platform::kFieldBits & mask);
  out->patchVersion = static_cast<CFIndex>(packed & mask);
  return true;
}

extern "C" PLATFORM_EXPORT void platform_set_system_version(long major, long minor, long patch) {
  s_version.store(platform::pack(major, minor, patch), std::memory_order_relaxed);
}

extern "C" PLATFORM_EXPORT void platform_reset_system_version(void) {
  s_version.store(platform::kDefault, std::memory_order_relaxed);
}
