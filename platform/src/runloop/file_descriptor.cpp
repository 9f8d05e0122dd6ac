// Descriptor objects: the client's descriptor waits in an epoll of its own,
// with the events of the callbacks enabled, and that epoll is what the run
// loop waits on. Each callback fires once and is then disabled.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "export.h"
#include "loop.h"
#include "objects.h"

namespace {

using platform::cf::Type;

uint32_t events_of(CFOptionFlags enabled) {
  uint32_t events = 0;
  if (enabled & kCFFileDescriptorReadCallBack) events |= EPOLLIN;
  if (enabled & kCFFileDescriptorWriteCallBack) events |= EPOLLOUT;
  return events;
}

// Under the descriptor's mutex.
void update_interest(cf_file_descriptor *d) {
  // EPOLL_CTL_MOD replaces the whole event mask, so it is worked out from everything enabled, not
  // from the latest change. The event data stays zero, as this epoll holds one descriptor.
  epoll_event ev{};
  ev.events = events_of(d->enabled);
  epoll_ctl(d->poll_fd, EPOLL_CTL_MOD, d->fd, &ev);
}

}  // namespace

namespace platform::cf {
namespace {

void destroy_file_descriptor(Header *header) {
  auto *descriptor = reinterpret_cast<cf_file_descriptor *>(header);
  // Does nothing if the client has already invalidated it; otherwise takes the source out of its
  // loops while the object is still whole.
  CFFileDescriptorInvalidate(descriptor);
  if (descriptor->source) {
    // The client may still hold the source, which would otherwise point at a deleted descriptor.
    descriptor->source->descriptor = nullptr;
    CFRelease(descriptor->source);
  }
  if (descriptor->context.release && descriptor->context.info)
    descriptor->context.release(descriptor->context.info);
  descriptor->header.type = Type{};
  delete descriptor;
}

}  // namespace

const TypeOperations file_descriptor_operations = {"CFFileDescriptor", destroy_file_descriptor,
                                                   nullptr, nullptr, nullptr};

}  // namespace platform::cf

namespace platform {

// Runs on the loop's thread when the inner epoll is ready. It moves the callbacks that are due
// from enabled to fired and signals the source, whose perform then calls the client.
void file_descriptor_ready(cf_file_descriptor *d) {
  epoll_event ready[1];
  // A zero timeout only looks: if the readiness has gone by now, nothing fires.
  if (epoll_wait(d->poll_fd, ready, 1, 0) != 1) return;
  CFOptionFlags fired = 0;
  {
    std::lock_guard lock(d->mutex);
    // A hang-up or error counts as both readable and writable, and the mask below keeps what is
    // enabled. With only reading enabled, EPOLLHUP first sets both bits and leaves the read one.
    if (ready[0].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) fired |= kCFFileDescriptorReadCallBack;
    if (ready[0].events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) fired |= kCFFileDescriptorWriteCallBack;
    fired &= d->enabled;
    if (!fired) return;
    // Disabled before the client has read anything, or the level-triggered epoll would report the
    // same data on each wait.
    d->enabled &= ~fired;
    d->fired |= fired;
    update_interest(d);
  }
  CFRunLoopGetCurrent()->signal(&d->source->performer);
}

void file_descriptor_perform(cf_file_descriptor *d) {
  CFOptionFlags fired;
  {
    // Taken and cleared under the mutex, but called out without it, so the callback can enable
    // itself again. Nothing is left to call if the callbacks were disabled in the meantime.
    std::lock_guard lock(d->mutex);
    fired = d->fired;
    d->fired = 0;
  }
  if (fired && d->valid.load()) {
    // The callback may release the client's last reference.
    CFRetain(d);
    d->callout(d, fired, d->context.info);
    CFRelease(d);
  }
}

}  // namespace platform

extern "C" PLATFORM_EXPORT CFTypeID CFFileDescriptorGetTypeID(void) {
  return platform::cf::type_id(Type::file_descriptor);
}

// On failure the client's descriptor stays open, even with closeOnInvalidate set.
extern "C" PLATFORM_EXPORT CFFileDescriptorRef CFFileDescriptorCreate(
    CFAllocatorRef, CFFileDescriptorNativeDescriptor fd, Boolean closeOnInvalidate,
    CFFileDescriptorCallBack callout, const CFFileDescriptorContext *context) {
  if (fd < 0 || !callout) return nullptr;
  const int poll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (poll_fd < 0) return nullptr;
  // No events are asked for yet: nothing fires until callbacks are enabled.
  epoll_event ev{};
  // Not open, or one epoll cannot wait for (a regular file, always ready).
  if (epoll_ctl(poll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    close(poll_fd);
    return nullptr;
  }
  auto *d = new (std::nothrow) cf_file_descriptor{platform::cf::make_header(Type::file_descriptor),
                                                  fd,
                                                  closeOnInvalidate != 0,
                                                  callout,
                                                  context ? *context : CFFileDescriptorContext{},
                                                  poll_fd,
                                                  {},
                                                  0,
                                                  0,
                                                  nullptr,
                                                  {true}};
  if (!d) {
    close(poll_fd);
    return nullptr;
  }
  if (d->context.retain && d->context.info) d->context.info = d->context.retain(d->context.info);
  return d;
}

extern "C" PLATFORM_EXPORT CFFileDescriptorNativeDescriptor
CFFileDescriptorGetNativeDescriptor(CFFileDescriptorRef f) {
  // Still gives the number after invalidation, when the descriptor itself may be closed.
  return f ? f->fd : -1;
}

extern "C" PLATFORM_EXPORT void CFFileDescriptorEnableCallBacks(CFFileDescriptorRef f,
                                                                CFOptionFlags callBackTypes) {
  if (!f || !f->valid.load()) return;
  std::lock_guard lock(f->mutex);
  // Other bits are ignored. Data already waiting fires too, since epoll reports the state and not
  // just its changes.
  f->enabled |= callBackTypes & (kCFFileDescriptorReadCallBack | kCFFileDescriptorWriteCallBack);
  update_interest(f);
}

extern "C" PLATFORM_EXPORT void CFFileDescriptorDisableCallBacks(CFFileDescriptorRef f,
                                                                 CFOptionFlags callBackTypes) {
  if (!f || !f->valid.load()) return;
  std::lock_guard lock(f->mutex);
  f->enabled &= ~callBackTypes;
  // Also withdraws a callback found ready but not yet called: if reading fired and is disabled
  // before the perform, the client hears nothing.
  f->fired &= ~callBackTypes;
  update_interest(f);
}

// The caller owns the reference it gets; the object keeps one of its own.
extern "C" PLATFORM_EXPORT CFRunLoopSourceRef
CFFileDescriptorCreateRunLoopSource(CFAllocatorRef, CFFileDescriptorRef f, CFIndex) {
  if (!f || !f->valid.load()) return nullptr;
  std::lock_guard lock(f->mutex);
  // Made once and shared by later calls. The source points back without holding a reference, so
  // the two do not keep each other alive.
  if (!f->source) f->source = platform::make_descriptor_source(f);
  return f->source ? static_cast<CFRunLoopSourceRef>(const_cast<void *>(CFRetain(f->source)))
                   : nullptr;
}

extern "C" PLATFORM_EXPORT void CFFileDescriptorInvalidate(CFFileDescriptorRef f) {
  if (!f || !f->valid.exchange(false)) return;
  cf_runloop_source *source;
  {
    // Held just to read the pointer: leaving a loop can wait for a perform under way, and that
    // perform takes this mutex.
    std::lock_guard lock(f->mutex);
    source = f->source;
  }
  // Out of every loop before the descriptor can go.
  if (source) CFRunLoopSourceInvalidate(source);
  // Closed only now because unplace is still given this descriptor; -1 then tells descriptor_of
  // there is none.
  close(f->poll_fd);
  f->poll_fd = -1;
  if (f->close_on_invalidate) close(f->fd);
}

extern "C" PLATFORM_EXPORT Boolean CFFileDescriptorIsValid(CFFileDescriptorRef f) {
  return f && f->valid.load();
}
