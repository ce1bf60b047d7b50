// The call back at a thread's end of thread_exit.h on Linux: a
// pthread_key_create destructor, which glibc runs in pthread_exit (also when
// the thread's function returns) after the thread's C++ thread-local
// destructors, while its thread-local storage is still there.
#include <pthread.h>

#include "platform/thread_exit.h"

namespace quorvex {
namespace platform {

namespace {
constexpr uintptr_t kFailed = ~uintptr_t(0);
}  // namespace

bool ThreadExitSlot::Set(void* value) {
    uintptr_t key = key_.load(std::memory_order_acquire);
    if (key == 0) {
        // The first Set of the process makes the key; when two race, the
        // one that loses deletes its own and uses the winner's.
        pthread_key_t made;
        const uintptr_t mine = pthread_key_create(&made, hook_) == 0 ? 1 + uintptr_t(made) : kFailed;
        if (key_.compare_exchange_strong(key, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
            key = mine;
        } else if (mine != kFailed) {
            pthread_key_delete(made);
        }
    }
    if (key == kFailed) return false;
    return pthread_setspecific(pthread_key_t(key - 1), value) == 0;
}

}  // namespace platform
}  // namespace quorvex
