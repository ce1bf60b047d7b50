// Portable runtime services: a mutex taken through a scoped guard, threads
// that are created and joined, a monotonic microsecond clock and the last
// error of a failed runtime call. One backend per platform (ovx_posix.cpp,
// ovx_win32.cpp) defines these; no operating-system header appears here.
#ifndef QUORVEX_PLATFORM_OVX_H
#define QUORVEX_PLATFORM_OVX_H

#include <cstdint>

// Thread-safety annotations: checked by clang, empty elsewhere.
#if defined(__clang__)
#  define OVX_CAPABILITY(x) __attribute__((capability(x)))
#  define OVX_GUARDED_BY(x) __attribute__((guarded_by(x)))
#  define OVX_SCOPED_CAPABILITY __attribute__((scoped_lockable))
#  define OVX_ACQUIRE(...) __attribute__((acquire_capability(__VA_ARGS__)))
#  define OVX_RELEASE(...) __attribute__((release_capability(__VA_ARGS__)))
#  define OVX_REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#else
#  define OVX_CAPABILITY(x)
#  define OVX_GUARDED_BY(x)
#  define OVX_SCOPED_CAPABILITY
#  define OVX_ACQUIRE(...)
#  define OVX_RELEASE(...)
#  define OVX_REQUIRES(...)
#endif

// A non-recursive lock, free after construction. The library never locks a
// mutex that the calling thread already holds, and takes it only through
// OVX_Guard.
class OVX_CAPABILITY("mutex") OVX_Mutex {
public:
    OVX_Mutex();
    ~OVX_Mutex();
    void Lock() OVX_ACQUIRE();
    void Unlock() OVX_RELEASE();

    OVX_Mutex(const OVX_Mutex&) = delete;
    OVX_Mutex& operator=(const OVX_Mutex&) = delete;

private:
    // Storage for the platform's lock object, so that no OS header leaks.
    alignas(8) unsigned char storage_[64];
};

// Holds the mutex from construction to destruction, also when an exception
// leaves the guard's scope. Always a local object.
class OVX_SCOPED_CAPABILITY OVX_Guard {
public:
    explicit OVX_Guard(OVX_Mutex* mutex) OVX_ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
    ~OVX_Guard() OVX_RELEASE() { mutex_->Unlock(); }

    OVX_Guard(const OVX_Guard&) = delete;
    OVX_Guard& operator=(const OVX_Guard&) = delete;

private:
    OVX_Mutex* mutex_;
};

// Entry routine of a new thread.
typedef uint32_t (*OVX_ThreadRoutine)(void* arg);

// Opaque handle of a thread that was created and not yet joined.
typedef void* OVX_ThreadHandle;

// Creates a thread that calls routine(arg). The four numbers are reserved and
// always 0. Returns null when no thread was created; OVX_GetLastError then
// tells why, on the same thread.
OVX_ThreadHandle OVX_Thread_Create(OVX_ThreadRoutine routine, void* arg, uint32_t reserved1,
                                   uint32_t reserved2, uint32_t reserved3, uint32_t reserved4);

// Returns once the thread has ended and releases the handle, which must not
// be used again. Each handle is waited for exactly once. Always returns 0.
int OVX_Thread_Wait(OVX_ThreadHandle handle);

// Microseconds on a monotonic clock, never related to the calendar; every
// reading is greater than 0. A reading counts the whole microseconds passed
// (the clock's finer ticks are cut off). On Linux the clock is
// CLOCK_MONOTONIC, on Windows the performance counter: the clocks that
// std::chrono::steady_clock reads there.
int64_t OVX_TimeNow();

// The due time `microseconds` (>= 0) from now: the current time rounded up
// to the next whole microsecond, plus `microseconds`. An OVX_TimeNow reading
// that has reached it was taken at least `microseconds` after this call,
// measured at the clock's full resolution; a reading of now plus the delay
// could be reached up to a microsecond sooner.
int64_t OVX_DueTimeAfter(int64_t microseconds);

// A reading of the cheapest fast counter the platform has, for timing many
// short stretches (the timeline): ticks of a steady rate that the caller
// measures against OVX_TimeNow, comparable across threads, never going back
// on one thread. On x86 Linux the time-stamp counter, elsewhere on Linux
// CLOCK_MONOTONIC in nanoseconds; on Windows the performance counter.
int64_t OVX_Ticks();
// The same reading without a call where it is one instruction (the
// time-stamp counter of x86 Linux), for the paths that take one per task.
#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
inline int64_t OVX_TicksInline() { return int64_t(__builtin_ia32_rdtsc()); }
#else
inline int64_t OVX_TicksInline() { return OVX_Ticks(); }
#endif

// The code of the calling thread's last failed runtime call.
int32_t OVX_GetLastError();

#endif  // QUORVEX_PLATFORM_OVX_H
