// ovx on POSIX: an adaptive futex mutex, pthread threads, CLOCK_MONOTONIC.
//
// The mutex is one 32-bit word: 0 free, 1 held, 2 held and a waiter may
// sleep. The library holds its locks only for constant-time queue work, so a
// thread that finds the mutex held first spins for at most kLockSpins short
// pauses (a few microseconds), re-trying whenever the word reads free; only
// then does it mark the word 2 and sleep on the futex. The unlock is one
// exchange and makes a system call only when the word said 2.
#include "platform/ovx.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "platform/fault.h"
#include "platform/spin.h"

namespace {

thread_local int32_t last_runtime_error = 0;

enum : uint32_t { kFree = 0, kHeld = 1, kHeldWithSleepers = 2 };

// Pauses a contended Lock spins before it sleeps: about 2 to 10 microseconds,
// more than a queue operation holds the lock, less than a sleep and wake-up.
constexpr int kLockSpins = 200;

std::atomic<uint32_t>* Word(unsigned char* storage) {
    return reinterpret_cast<std::atomic<uint32_t>*>(storage);
}

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, nullptr,
                   nullptr, 0);
}

// The slow path of Lock: spin briefly, then sleep until the holder leaves.
void LockContended(std::atomic<uint32_t>* word) {
    for (int i = 0; i < kLockSpins; ++i) {
        quorvex::spin::CpuRelax();
        uint32_t state = word->load(std::memory_order_relaxed);
        if (state == kFree && word->compare_exchange_weak(state, kHeld, std::memory_order_acquire,
                                                           std::memory_order_relaxed)) {
            return;
        }
        if (state == kHeldWithSleepers) break;  // others already sleep: join them
    }
    // Holding with kHeldWithSleepers is conservative: our unlock then wakes
    // one sleeper that may not exist, never misses one that does.
    while (word->exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree) {
        Futex(word, FUTEX_WAIT, kHeldWithSleepers);
    }
}

// What a new thread needs; owned by the handle until the join.
struct ThreadRecord {
    pthread_t thread;
    OVX_ThreadRoutine routine;
    void* arg;
};

void* ThreadStart(void* raw) {
    // The library's threads wake from timed waits when asked to, not up to
    // the default 50 microseconds of timer slack later: a loop's sleep until
    // a delayed task's due time is that precise. A refusal changes nothing else.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    ThreadRecord* record = static_cast<ThreadRecord*>(raw);
    record->routine(record->arg);
    return nullptr;
}

}  // namespace

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word must be a plain 32-bit word");

OVX_Mutex::OVX_Mutex() { new (storage_) std::atomic<uint32_t>(kFree); }
OVX_Mutex::~OVX_Mutex() { Word(storage_)->~atomic(); }

void OVX_Mutex::Lock() {
    std::atomic<uint32_t>* word = Word(storage_);
    uint32_t state = kFree;
    if (word->compare_exchange_strong(state, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
    LockContended(word);
}

void OVX_Mutex::Unlock() {
    std::atomic<uint32_t>* word = Word(storage_);
    if (word->exchange(kFree, std::memory_order_release) == kHeldWithSleepers) Futex(word, FUTEX_WAKE, 1);
}

OVX_ThreadHandle OVX_Thread_Create(OVX_ThreadRoutine routine, void* arg, uint32_t, uint32_t, uint32_t,
                                   uint32_t) {
    int32_t injected = 0;
    if (quorvex::fault::Hit(quorvex::fault::kThreadCreate, &injected)) {
        last_runtime_error = injected;
        return nullptr;
    }
    ThreadRecord* record = new (std::nothrow) ThreadRecord{pthread_t(), routine, arg};
    if (record == nullptr) {
        last_runtime_error = ENOMEM;
        return nullptr;
    }
    int error = pthread_create(&record->thread, nullptr, ThreadStart, record);
    if (error != 0) {
        delete record;
        last_runtime_error = error;
        return nullptr;
    }
    return record;
}

int OVX_Thread_Wait(OVX_ThreadHandle handle) {
    ThreadRecord* record = static_cast<ThreadRecord*>(handle);
    pthread_join(record->thread, nullptr);
    delete record;
    return 0;
}

int64_t OVX_TimeNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // +1: a reading of 0 would mean "no due time".
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000 + 1;
}

int64_t OVX_Ticks() {
#if defined(__x86_64__) || defined(__i386__)
    // Invariant on every processor this library runs on in practice; a
    // reading costs a third of a vDSO clock call.
    return int64_t(__builtin_ia32_rdtsc());
#else
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
#endif
}

int64_t OVX_DueTimeAfter(int64_t microseconds) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The +1 of every reading, on the rounded-up time.
    return int64_t(now.tv_sec) * 1000000 + (now.tv_nsec + 999) / 1000 + 1 + microseconds;
}

int32_t OVX_GetLastError() { return last_runtime_error; }
