// The block forms, for programs built with blocks: a block is copied to the
// heap with the blocks runtime and called through its invoke pointer, as the
// blocks ABI lays it out. This file needs no compiler support for blocks.
#include <Block.h>
#include <platform/dispatch.h>

#include "export.h"

namespace {

struct BlockLayout {
  void *isa;
  int flags;
  int reserved;
  void (*invoke)(void *block);
};

void invoke(void *block) { static_cast<BlockLayout *>(block)->invoke(block); }

void invoke_and_release(void *block) {
  invoke(block);
  _Block_release(block);
}

}  // namespace

extern "C" PLATFORM_EXPORT void dispatch_async(dispatch_queue_t queue, void *block) {
  if (!queue || !block) return;
  void *copy = _Block_copy(block);
  if (copy) dispatch_async_f(queue, copy, invoke_and_release);
}

extern "C" PLATFORM_EXPORT void dispatch_sync(dispatch_queue_t queue, void *block) {
  if (queue && block) dispatch_sync_f(queue, block, invoke);
}
