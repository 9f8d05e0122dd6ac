// Run-loop sources of version 0, and the sources of descriptor objects.
#include "cf/string.h"
#include "export.h"
#include "loop.h"
#include "objects.h"

namespace platform::cf {
namespace {

// Balances the retain made in make_source, under the same condition that info is not null.
void destroy_runloop_source(Header *header) {
  auto *source = reinterpret_cast<cf_runloop_source *>(header);
  if (source->context.release && source->context.info)
    source->context.release(source->context.info);
  source->header.type = Type{};
  delete source;
}

}  // namespace

const TypeOperations runloop_source_operations = {"CFRunLoopSource", destroy_runloop_source,
                                                  nullptr, nullptr, nullptr};

}  // namespace platform::cf

namespace {

using platform::cf::Type;

// Returns null when memory runs out, before the client's retain is called. The performer learns
// its owner only once the source has an address. What retain returns replaces info in the source's
// own copy of the context, so later callbacks get that pointer.
cf_runloop_source *make_source(const CFRunLoopSourceContext &context,
                               cf_file_descriptor *descriptor) {
  auto *source = new (std::nothrow) cf_runloop_source{
      platform::cf::make_header(Type::runloop_source), context, descriptor, {}, {}, {true}};
  if (!source) return nullptr;
  source->performer.owner = source;
  if (source->context.retain && source->context.info)
    source->context.info = const_cast<void *>(source->context.retain(source->context.info));
  return source;
}

// -1 means there is nothing to poll: a client's own source, or a descriptor already invalidated.
int descriptor_of(const cf_runloop_source *source) {
  return source->descriptor ? source->descriptor->poll_fd : -1;
}

}  // namespace

void cf_runloop_source::Performer::perform() {
  cf_runloop_source *source = owner;
  // A source signalled before it was invalidated may still come up here; it is then dropped.
  if (!source->valid.load()) return;
  if (source->descriptor)
    platform::file_descriptor_perform(source->descriptor);
  else
    source->context.perform(source->context.info);
}

// The list of ready descriptors is not needed: the one lent is the descriptor object's epoll,
// which file_descriptor_ready queries itself.
void cf_runloop_source::Performer::descriptor_ready(std::span<const int>) {
  if (owner->descriptor && owner->valid.load()) platform::file_descriptor_ready(owner->descriptor);
}

namespace platform {

// With an empty context, the retain, schedule, cancel and release steps are all skipped for such a
// source.
cf_runloop_source *make_descriptor_source(cf_file_descriptor *descriptor) {
  return make_source(CFRunLoopSourceContext{}, descriptor);
}

}  // namespace platform

extern "C" PLATFORM_EXPORT CFTypeID CFRunLoopSourceGetTypeID(void) {
  return platform::cf::type_id(Type::runloop_source);
}

// Only sources of version 0 can be made by hand; the order is not used,
// since sources here are performed in the order they became pending.
extern "C" PLATFORM_EXPORT CFRunLoopSourceRef
CFRunLoopSourceCreate(CFAllocatorRef, CFIndex, CFRunLoopSourceContext *context) {
  // perform is required here because Performer::perform calls it without a null check.
  if (!context || context->version != 0 || !context->perform) return nullptr;
  return make_source(*context, nullptr);
}

extern "C" PLATFORM_EXPORT void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source,
                                                   CFStringRef mode) {
  if (!rl || !source || !mode || !source->valid.load()) return;
  // A descriptor's source serves one loop.
  if (source->descriptor) {
    // More modes of the same loop are accepted, another loop is silently refused. Looking at the
    // front is enough, as this test never lets a second loop in.
    const auto loops = source->placements.loops();
    if (!loops.empty() && loops.front() != rl) return;
  }
  if (!platform::place(source, source->placements, source->performer, rl, mode,
                       descriptor_of(source)))
    return;
  if (source->context.schedule) source->context.schedule(source->context.info, rl, mode);
}

extern "C" PLATFORM_EXPORT void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source,
                                                      CFStringRef mode) {
  // Matches the exact mode name: contains, unlike scheduled_in, does not count a source in the
  // common modes as being in the default mode. Without a match, cancel is not called.
  if (!rl || !source || !mode || !rl->contains(&source->performer, platform::cf::view(mode)))
    return;
  // Keeps the source alive until cancel has returned, whatever references are dropped on the way.
  CFRetain(source);
  platform::unplace(source, source->placements, source->performer, rl, mode, descriptor_of(source));
  if (source->context.cancel) source->context.cancel(source->context.info, rl, mode);
  CFRelease(source);
}

extern "C" PLATFORM_EXPORT Boolean CFRunLoopContainsSource(CFRunLoopRef rl,
                                                           CFRunLoopSourceRef source,
                                                           CFStringRef mode) {
  return rl && source && mode && rl->contains(&source->performer, platform::cf::view(mode));
}

extern "C" PLATFORM_EXPORT void CFRunLoopSourceSignal(CFRunLoopSourceRef source) {
  if (!source || !source->valid.load()) return;
  // The signal is kept in each loop's entry, so a source that is in no loop forgets it. Two
  // signals before a perform lead to one perform.
  for (CFRunLoopRef loop : source->placements.loops()) loop->signal(&source->performer);
}

extern "C" PLATFORM_EXPORT void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source) {
  // The exchange lets one caller through, so cancel is not repeated by a second call or by one
  // made from inside cancel.
  if (!source || !source->valid.exchange(false)) return;
  CFRetain(source);
  // Copied before unplace, since cancel must still be told which loops the source was in.
  const auto loops = source->placements.loops();
  platform::unplace(source, source->placements, source->performer, nullptr, nullptr,
                    descriptor_of(source));
  // Each cancel names the default mode, whichever modes the source had been added in.
  if (source->context.cancel)
    for (CFRunLoopRef loop : loops)
      source->context.cancel(source->context.info, loop, kCFRunLoopDefaultMode);
  CFRelease(source);
}

extern "C" PLATFORM_EXPORT Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source) {
  return source && source->valid.load();
}
