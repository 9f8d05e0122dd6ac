/*
 * Ties an object's reference count to the run loops that hold it. The first placement in a loop
 * takes one reference and lends the loop the descriptor, if there is one; later placements there
 * only add modes. Removal reverses this once the source's last mode in that loop goes, or at once
 * when no mode is given.
 */
#include <algorithm>

#include "cf/string.h"
#include "loop.h"
#include "objects.h"

namespace platform {

bool Placements::add(CFRunLoopRef loop) {
  std::lock_guard lock(mutex_);
  if (std::find(loops_.begin(), loops_.end(), loop) != loops_.end()) return false;
  loops_.push_back(loop);
  return true;
}

bool Placements::remove(CFRunLoopRef loop) {
  std::lock_guard lock(mutex_);
  return std::erase(loops_, loop) > 0;
}

std::vector<CFRunLoopRef> Placements::loops() const {
  std::lock_guard lock(mutex_);
  return loops_;
}

bool place(CFTypeRef object, Placements &placements, RunLoopSource &source, CFRunLoopRef loop,
           CFStringRef mode, int descriptor) {
  if (!loop || !mode) return false;
  const bool first = placements.add(loop);
  if (first) CFRetain(object);
  loop->add_source(&source, cf::view(mode));
  // A refusal undoes the source, the record and the reference, leaving the object as it was
  // before.
  if (first && descriptor >= 0 && !loop->add_descriptor(&source, descriptor, false)) {
    loop->remove_source(&source);
    placements.remove(loop);
    CFRelease(object);
    return false;
  }
  return true;
}

void unplace(CFTypeRef object, Placements &placements, RunLoopSource &source, CFRunLoopRef loop,
             CFStringRef mode, int descriptor) {
  const std::vector<CFRunLoopRef> loops =
      loop ? std::vector<CFRunLoopRef>{loop} : placements.loops();
  // Each loop's reference is dropped last: it may be the object's last one.
  int references = 0;
  for (CFRunLoopRef l : loops) {
    bool gone = true;
    if (mode)
      gone = l->remove_source_mode(&source, cf::view(mode));
    else
      l->remove_source(&source);
    // Goes on only when no mode is left here; of two racing calls, remove() lets just one drop the
    // reference.
    if (!gone || !placements.remove(l)) continue;
    if (descriptor >= 0) l->remove_descriptor(descriptor);
    ++references;
  }
  while (references-- > 0) CFRelease(object);
}

}  // namespace platform
