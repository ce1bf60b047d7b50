// ovx on POSIX: pthread mutex and threads, CLOCK_MONOTONIC.
#include "platform/ovx.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <new>

#include "platform/fault.h"

namespace {

// Implements the mutex, thread, clock and last-error calls with pthreads and CLOCK_MONOTONIC. A
// mutex lives directly in its storage_ bytes, while a thread handle is a heap record shared by the
// creator and the new thread. The error is kept per thread, so it must be read on the thread whose
// call failed.
thread_local int32_t last_runtime_error = 0;

pthread_mutex_t* Native(unsigned char* storage) {
    return reinterpret_cast<pthread_mutex_t*>(storage);
}

// What a new thread needs; owned by the handle until the join.
struct ThreadRecord {
    pthread_t thread;
    OVX_ThreadRoutine routine;
    void* arg;
};

// Adapts the routine to the pthread signature and drops its return value.
void* ThreadStart(void* raw) {
    ThreadRecord* record = static_cast<ThreadRecord*>(raw);
    record->routine(record->arg);
    return nullptr;
}

}  // namespace

static_assert(sizeof(pthread_mutex_t) <= 64, "OVX_Mutex storage too small");

OVX_Mutex::OVX_Mutex() { pthread_mutex_init(Native(storage_), nullptr); }
OVX_Mutex::~OVX_Mutex() { pthread_mutex_destroy(Native(storage_)); }
void OVX_Mutex::Lock() { pthread_mutex_lock(Native(storage_)); }
void OVX_Mutex::Unlock() { pthread_mutex_unlock(Native(storage_)); }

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
    // The new thread may run before record->thread is written, so ThreadStart reads only routine
    // and arg, which are already set. pthread_create returns its error instead of setting errno.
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
    // Joining comes first: until the thread has ended it may still read the record.
    pthread_join(record->thread, nullptr);
    delete record;
    return 0;
}

int64_t OVX_TimeNow() {
    timespec now;
    // At 2 s and 1500 ns the reading is 2000000 + 1 + 1 = 2000002.
    clock_gettime(CLOCK_MONOTONIC, &now);
    // +1: a reading of 0 would mean "no due time".
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000 + 1;
}

int32_t OVX_GetLastError() { return last_runtime_error; }
