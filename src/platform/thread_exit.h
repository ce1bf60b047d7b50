// A call back into the library as a thread ends, for state that a thread
// holds in a table shared by the process (a place it claimed) and must give
// back when it is gone. Portable code may use it; where the platform offers
// no such call (kThreadExitHook false) nothing is ever called back and
// ThreadExitSlot::Set answers false, so its user keeps a way that needs no
// call back.
#ifndef QUORVEX_PLATFORM_THREAD_EXIT_H
#define QUORVEX_PLATFORM_THREAD_EXIT_H

#include <atomic>
#include <cstdint>

namespace quorvex {
namespace platform {

// One value per thread with a function that a thread's end calls with it.
// Set(value) stores a non-null value for the calling thread; when a thread
// whose value is not null ends, hook(value) is called once on that thread,
// after the destructors of its C++ thread-local objects (Linux: a
// pthread_key_create destructor; its value is cleared first, so a hook that
// wants to be called again must Set anew). The main thread's end, which is
// the process's exit, calls nothing. A slot is meant to be a static object
// that is never destroyed (its constructor is constexpr, so it exists
// before any thread can use it).
class ThreadExitSlot {
public:
    using Hook = void (*)(void* value);
    constexpr explicit ThreadExitSlot(Hook hook) : hook_(hook) {}
    ThreadExitSlot(const ThreadExitSlot&) = delete;
    ThreadExitSlot& operator=(const ThreadExitSlot&) = delete;

    // True when the thread's end will call hook(value); false when the
    // platform cannot (or could not make the slot), and nothing is called.
    bool Set(void* value);

private:
    Hook hook_;
    // 0 while the slot is not made yet, 1 + the key once it is, kFailed
    // when it cannot be made.
    std::atomic<uintptr_t> key_{0};
};

#if defined(__linux__)
constexpr bool kThreadExitHook = true;
#else
constexpr bool kThreadExitHook = false;
inline bool ThreadExitSlot::Set(void*) {
    (void)hook_;  // nothing calls it here
    return false;
}
#endif

}  // namespace platform
}  // namespace quorvex

#endif  // QUORVEX_PLATFORM_THREAD_EXIT_H
