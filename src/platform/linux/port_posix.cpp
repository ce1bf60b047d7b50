// The completion port on Linux, with the meanings of the Win32 port calls:
// the choice of backend, creating, posting to, dequeuing from and closing a
// port. The descriptor table and the handle calls are in port_posix_fds.cpp,
// associating and starting operations in port_posix_start.cpp, the shared
// records and queues in port_posix_operations.cpp.
//
// Two backends sit side by side behind the Port interface of
// port_posix_backend.h; each port picks one when it is created:
//   io_uring  operations run in the kernel (port_posix_uring*.cpp);
//   epoll     operations run non-blocking once their descriptor is ready
//             (port_posix_epoll.cpp), for kernels that refuse io_uring.
// Posted packets and, under epoll, finished operations wait in the port's
// ready queue. A poster wakes the dequeuing thread only while that thread
// sleeps, so a post costs at most one system call and none while the loop
// is busy.
#include "platform/linux/port_posix.h"

#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/fault.h"
#include "platform/linux/port_posix_backend.h"
#include "platform/linux/port_posix_deadline.h"
#include "platform/linux/port_posix_operation.h"
#include "platform/spin.h"
#include "records.h"

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define QUORVEX_HAS_VALGRIND_H 1
#endif
#endif

namespace quorvex {
namespace kernel {

using detail::IoKind;
using detail::PortBackend;
using port_internal::Deadline;
using port_internal::Operation;
using port_internal::Port;
using port_internal::Discard;
using port_internal::Release;
using port_internal::SetError;

namespace {

// ---- backend choice ---------------------------------------------------------

std::atomic<int> forced_backend{int(PortBackend::kAutomatic)};

// Valgrind does not model io_uring's waits: a loop on io_uring under it
// never wakes. Its client request answers where the header was there at
// build time; otherwise its preloaded core library gives it away.
bool RunningUnderValgrind() {
#if defined(QUORVEX_HAS_VALGRIND_H)
    if (RUNNING_ON_VALGRIND) return true;
#endif
    const char* preload = getenv("LD_PRELOAD");
    return preload != nullptr && strstr(preload, "/vgpreload_") != nullptr;
}

// The last unknown value of QUORVEX_PORT_BACKEND that was reported, so that
// a setting is reported once and not at every loop start.
std::mutex reported_setting_lock;
char reported_setting[65];  // guarded by reported_setting_lock; "" when none

// Writes the record of an unknown setting unless it was the last reported.
void ReportUnknownSetting(const char* setting) {
    {
        std::lock_guard<std::mutex> guard(reported_setting_lock);
        if (strncmp(reported_setting, setting, sizeof reported_setting - 1) == 0) return;
        strncpy(reported_setting, setting, sizeof reported_setting - 1);
    }
    WriteRecord(Record::PortBackendSettingUnknown, setting);
}

// The override, then QUORVEX_PORT_BACKEND ("epoll" or "io_uring" in any
// case; empty counts as unset, anything else is reported and ignored), then
// epoll under valgrind; otherwise io_uring when the kernel grants it.
PortBackend WantedBackend() {
    PortBackend forced = PortBackend(forced_backend.load(std::memory_order_relaxed));
    if (forced != PortBackend::kAutomatic) return forced;
    const char* setting = getenv("QUORVEX_PORT_BACKEND");
    if (setting != nullptr && *setting != '\0') {
        if (strcasecmp(setting, "epoll") == 0) return PortBackend::kEpoll;
        if (strcasecmp(setting, "io_uring") == 0) return PortBackend::kIoUring;
        ReportUnknownSetting(setting);
    }
    if (RunningUnderValgrind()) return PortBackend::kEpoll;
    return PortBackend::kAutomatic;
}

}  // namespace

// ---- the port calls ----------------------------------------------------------

PortHandle PortCreate() {
    int32_t injected = 0;
    if (fault::Hit(fault::kPortCreate, &injected)) {
        SetError(injected);
        return nullptr;
    }
    PortBackend wanted = WantedBackend();
    Port* port = wanted == PortBackend::kEpoll ? port_internal::AllocateEpollPort()
                                               : port_internal::AllocateUringPort();
    int error = port == nullptr ? ENOMEM : port->Open();
    if (port != nullptr && error != 0 && wanted == PortBackend::kAutomatic) {
        // The kernel refuses io_uring: the port runs on epoll.
        delete port;
        port = port_internal::AllocateEpollPort();
        error = port == nullptr ? ENOMEM : port->Open();
    }
    if (error != 0) {
        delete port;
        SetError(error);
        return nullptr;
    }
    return port;
}

bool PortPost(PortHandle handle, uint32_t bytes, uintptr_t key, Overlapped* overlapped) {
    int32_t injected = 0;
    if (fault::Hit(fault::kPortPost, &injected)) {
        SetError(injected);
        return false;
    }
    Port* port = static_cast<Port*>(handle);
    if (port == nullptr) {
        SetError(EBADF);
        return false;
    }
    Operation* op = port_internal::NewOperation();
    if (op == nullptr) {
        SetError(ENOMEM);
        return false;
    }
    op->posted = true;
    op->key = key;
    op->overlapped = overlapped;
    op->result = bytes;
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(port->lock);
        if (port->closed) {
            port_internal::FreeOperation(op);
            SetError(EBADF);
            return false;
        }
        // A post announces work for the dequeuing thread other than
        // completions: what it started and the port held back leaves before
        // that work runs (posted by the dequeuing thread itself; otherwise it
        // leaves when that thread takes the packet, since what a thread
        // submits ends with it).
        port->SubmitHeldLocked();
        port->ready.Push(op);
        port->ready_hint.store(true, std::memory_order_release);
        wake = port->dequeuer_sleeping;
        port->dequeuer_sleeping = false;
    }
    // The wake-up is written after the lock is released: the woken thread
    // takes the lock at once, and would otherwise wait for this one to leave
    // it, a second wake-up. The port stays open meanwhile, since no post may
    // overlap its closing.
    if (!wake) return true;
    const int error = port->WakeLocked();
    if (error == 0) return true;
    std::lock_guard<std::mutex> guard(port->lock);
    // Taken meanwhile (the thread woke for other work): it was delivered.
    if (!port->ready.Remove(op)) return true;
    if (port->ready.Empty()) port->ready_hint.store(false, std::memory_order_relaxed);
    port_internal::FreeOperation(op);
    SetError(error);
    return false;
}

namespace {

// Pauses between two looks into the port while a dequeue until a deadline
// spins the last of its wait.
constexpr int kPausesBetweenLooks = 32;
// How much later than a sleep on a futex a sleep in the port ends, in
// nanoseconds: its wake-up goes through the wait of io_uring or epoll
// (measured on virtual machines: about 45 us after the time asked for at the
// median, 60 us at the 90th percentile, against about 20 us on a futex).
constexpr int64_t kPortWakeAllowance = 40000;

int64_t NowNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Hands out what a dequeue brought (op null: nothing, error its cause) as
// PortDequeue returns it.
bool HandOut(Operation* op, int error, uint32_t* bytes, uintptr_t* key, Overlapped** overlapped);

}  // namespace

bool PortDequeue(PortHandle handle, uint32_t* bytes, uintptr_t* key, Overlapped** overlapped,
                 uint32_t milliseconds) {
    *bytes = 0;
    *key = 0;
    *overlapped = nullptr;
    Port* port = static_cast<Port*>(handle);
    if (port == nullptr) {
        SetError(EBADF);
        return false;
    }
    Deadline deadline(milliseconds);
    int error = 0;
    Operation* op = port->Dequeue(deadline, &error);
    return HandOut(op, error, bytes, key, overlapped);
}

// The backends' timed sleeps may end late by the thread's timer slack and a
// wake-up: the sleep ends that much before the deadline, and the rest is
// spent looking into the port without waiting (a post shows in ready_hint
// between looks), so that the dequeue ends at its deadline, not up to the
// slack and a wake-up later.
bool PortDequeueUntil(PortHandle handle, uint32_t* bytes, uintptr_t* key, Overlapped** overlapped,
                      int64_t deadline) {
    *bytes = 0;
    *key = 0;
    *overlapped = nullptr;
    Port* port = static_cast<Port*>(handle);
    if (port == nullptr) {
        SetError(EBADF);
        return false;
    }
    // OVX_TimeNow reads CLOCK_MONOTONIC in microseconds, plus one.
    const int64_t deadline_ns = (deadline - 1) * 1000;
    const int64_t sleep_until = deadline_ns - detail::PreciseSleepMarginNanoseconds() - kPortWakeAllowance;
    int error = 0;
    Operation* op = nullptr;
    if (sleep_until > NowNanoseconds()) op = port->Dequeue(Deadline::At(sleep_until), &error);
    const Deadline look(0u);
    while (op == nullptr && error == 0) {
        op = port->Dequeue(look, &error);
        if (op != nullptr || error != 0 || NowNanoseconds() >= deadline_ns) break;
        for (int pause = 0; pause < kPausesBetweenLooks; ++pause) {
            if (port->ready_hint.load(std::memory_order_acquire)) break;
            spin::CpuRelax();
        }
    }
    return HandOut(op, error, bytes, key, overlapped);
}

namespace {

bool HandOut(Operation* op, int error, uint32_t* bytes, uintptr_t* key, Overlapped** overlapped) {
    if (op == nullptr) {
        SetError(error != 0 ? error : ETIMEDOUT);
        return false;
    }
    *key = op->key;
    *overlapped = op->overlapped;
    if (op->posted) {
        *bytes = uint32_t(op->result);
        port_internal::FreeOperation(op);
        return true;
    }
    int failure = op->result < 0 ? int(-op->result) : 0;
    uint32_t count = failure == 0 && op->kind != IoKind::kAccept ? uint32_t(op->result) : 0;
    if (op->kind == IoKind::kAccept) {
        void* accepted = nullptr;
        if (failure == 0) {
            accepted = detail::HandleFromFd(int(op->result));
            if (accepted == nullptr) {
                close(int(op->result));
                failure = EMFILE;
            }
        }
        *op->accepted = accepted;
    }
    op->overlapped->Internal = static_cast<unsigned long>(failure);
    op->overlapped->InternalHigh = count;
    *bytes = count;
    port_internal::FreeOperation(op);
    if (failure != 0) {
        SetError(failure);
        return false;
    }
    return true;
}

}  // namespace

void PortRefuseNewOperations(PortHandle handle) {
    Port* port = static_cast<Port*>(handle);
    if (port == nullptr) return;
    std::lock_guard<std::mutex> guard(port->lock);
    port->refuses_new_operations = true;
    port->SubmitHeldLocked();
    port->ForgetDequeuerLocked();
}

void PortSubmitHeld(PortHandle handle) {
    Port* port = static_cast<Port*>(handle);
    if (port == nullptr || !port->HoldsSubmissions()) return;
    std::lock_guard<std::mutex> guard(port->lock);
    port->SubmitHeldLocked();
}

void PortSubmitHeldIfPosted(PortHandle handle) {
    Port* port = static_cast<Port*>(handle);
    if (port == nullptr || !port->HoldsSubmissions() || !port->ready_hint.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> guard(port->lock);
    port->SubmitHeldLocked();
}

int PortKind(PortHandle handle) {
    Port* port = static_cast<Port*>(handle);
    if (port == nullptr) return 0;
    return port->backend == PortBackend::kEpoll ? 3 : 2;
}

void PortClose(PortHandle handle) {
    Port* port = static_cast<Port*>(handle);
    if (port == nullptr) return;
    port->Shut();
    {
        std::lock_guard<std::mutex> guard(port->lock);
        while (Operation* op = port->ready.Pop()) Discard(op);
    }
    // Associations keep the record, closed, until their handles are closed.
    Release(port);
}

namespace detail {

void ForcePortBackend(PortBackend backend) { forced_backend.store(int(backend), std::memory_order_relaxed); }

PortBackend GetPortBackend(PortHandle handle) {
    Port* port = static_cast<Port*>(handle);
    return port == nullptr ? PortBackend::kAutomatic : port->backend;
}

const char* PortBackendName(PortBackend backend) {
    switch (backend) {
    case PortBackend::kIoUring: return "io_uring";
    case PortBackend::kEpoll: return "epoll";
    case PortBackend::kAutomatic: break;
    }
    return "automatic";
}

}  // namespace detail

}  // namespace kernel
}  // namespace quorvex
