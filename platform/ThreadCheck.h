#pragma once
// Marks for a thread checker where data passes from one thread to another
// through a library it cannot see into (one not built for it, whose queue
// locks with calls the checker does not know). The thread that hands over
// marks the object once it has written all of it; the thread that takes it
// marks it before it reads any of it. In any build without the checker the
// marks are nothing.

#if defined(__SANITIZE_THREAD__)
#define KELV_THREAD_CHECK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELV_THREAD_CHECK 1
#endif
#endif

#ifdef KELV_THREAD_CHECK
#include <sanitizer/tsan_interface.h>
#endif

namespace kelv {

inline void MarkHandedOver([[maybe_unused]] const void* object) {
#ifdef KELV_THREAD_CHECK
  __tsan_release(const_cast<void*>(object));
#endif
}

inline void MarkTakenOver([[maybe_unused]] const void* object) {
#ifdef KELV_THREAD_CHECK
  __tsan_acquire(const_cast<void*>(object));
#endif
}

}  // namespace kelv
