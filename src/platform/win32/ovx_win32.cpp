// The runtime services of ovx.h on Win32: the mutex is a slim reader/writer
// lock taken exclusively, threads are kernel threads started through a small
// heap record, the clock is the performance counter and the last error is
// the thread's Win32 last-error code.
#include "platform/ovx.h"

#include <windows.h>

#include <new>

#include "platform/fault.h"

namespace {

SRWLOCK* LockOf(unsigned char* storage) { return reinterpret_cast<SRWLOCK*>(storage); }

// What a new thread needs before it calls its routine; owned by the new
// thread from the moment CreateThread succeeds.
struct StartRecord {
    OVX_ThreadRoutine routine;
    void* arg;
};

DWORD WINAPI ThreadStart(void* param) {
    StartRecord record = *static_cast<StartRecord*>(param);
    delete static_cast<StartRecord*>(param);
    return record.routine(record.arg);
}

// Fails a creation with `error` as the thread's last error, which
// OVX_GetLastError then returns.
OVX_ThreadHandle FailCreate(DWORD error) {
    SetLastError(error);
    return nullptr;
}

}  // namespace

// ---- OVX_Mutex ----------------------------------------------------------------

OVX_Mutex::OVX_Mutex() {
    static_assert(sizeof(SRWLOCK) <= sizeof(storage_), "SRWLOCK must fit the mutex storage");
    static_assert(alignof(SRWLOCK) <= 8, "SRWLOCK must fit the storage alignment");
    InitializeSRWLock(LockOf(storage_));
}

// An SRW lock owns no kernel object: nothing to release.
OVX_Mutex::~OVX_Mutex() {}

void OVX_Mutex::Lock() { AcquireSRWLockExclusive(LockOf(storage_)); }

void OVX_Mutex::Unlock() { ReleaseSRWLockExclusive(LockOf(storage_)); }

// ---- Threads ------------------------------------------------------------------

OVX_ThreadHandle OVX_Thread_Create(OVX_ThreadRoutine routine, void* arg, uint32_t, uint32_t,
                                   uint32_t, uint32_t) {
    int32_t injected = 0;
    if (quorvex::fault::Hit(quorvex::fault::kThreadCreate, &injected)) {
        return FailCreate(static_cast<DWORD>(injected));
    }
    StartRecord* record = new (std::nothrow) StartRecord{routine, arg};
    if (record == nullptr) return FailCreate(ERROR_NOT_ENOUGH_MEMORY);
    HANDLE thread = CreateThread(nullptr, 0, ThreadStart, record, 0, nullptr);
    if (thread == nullptr) {
        // Keep CreateThread's code across the release of the record.
        DWORD error = GetLastError();
        delete record;
        return FailCreate(error);
    }
    return thread;
}

int OVX_Thread_Wait(OVX_ThreadHandle handle) {
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
    return 0;
}

// ---- Clock --------------------------------------------------------------------

namespace {

// The performance counter's ticks per second; fixed at boot, read once.
int64_t CounterFrequency() {
    static const int64_t frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return static_cast<int64_t>(value.QuadPart);
    }();
    return frequency;
}

// The counter in microseconds, the part below a microsecond cut off or
// rounded up. Whole seconds and the remainder apart, so that the product by
// one million cannot overflow however long the machine has been up.
int64_t CounterMicroseconds(bool round_up) {
    const int64_t frequency = CounterFrequency();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const int64_t ticks = counter.QuadPart;
    const int64_t seconds = ticks / frequency;
    const int64_t remainder = ticks % frequency;
    return seconds * 1000000 + (remainder * 1000000 + (round_up ? frequency - 1 : 0)) / frequency;
}

}  // namespace

int64_t OVX_TimeNow() {
    // +1: every reading is greater than 0, since 0 means "no due time".
    return CounterMicroseconds(/*round_up=*/false) + 1;
}

int64_t OVX_Ticks() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return int64_t(counter.QuadPart);
}

int64_t OVX_DueTimeAfter(int64_t microseconds) {
    // The +1 of every reading, on the rounded-up time.
    return CounterMicroseconds(/*round_up=*/true) + 1 + microseconds;
}

// ---- Last error ---------------------------------------------------------------

int32_t OVX_GetLastError() { return static_cast<int32_t>(GetLastError()); }
