// The completion port on Linux, with the meanings of the Win32 port calls,
// and the table of descriptors that gives handles their associations.
//
// Two backends sit side by side behind the Port interface of
// port_posix_internal.h; each port picks one when it is created:
//   io_uring  operations run in the kernel (port_posix_uring.cpp);
//   epoll     operations run non-blocking once their descriptor is ready
//             (port_posix_epoll.cpp), for kernels that refuse io_uring.
// Posted packets and, under epoll, finished operations wait in the port's
// ready queue. A poster wakes the dequeuing thread only while that thread
// sleeps, so a post costs at most one system call and none while the loop
// is busy.
#include "platform/linux/port_posix.h"

#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/fault.h"
#include "platform/linux/port_posix_internal.h"
#include "platform/linux/posix_error.h"
#include "records.h"

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define QUORVEX_HAS_VALGRIND_H 1
#endif
#endif

namespace quorvex {
namespace kernel {

namespace port_internal {

namespace {

constexpr int kChunkCount = detail::kMaxDescriptors / kChunkSize;

std::atomic<Chunk*> chunks[kChunkCount];

int64_t NowNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

FdEntry* Entry(int fd, Chunk** chunk_out, bool create) {
    std::atomic<Chunk*>& slot = chunks[fd / kChunkSize];
    Chunk* chunk = slot.load(std::memory_order_acquire);
    if (chunk == nullptr && create) {
        Chunk* fresh = new (std::nothrow) Chunk;
        if (fresh == nullptr) return nullptr;
        if (slot.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel)) chunk = fresh;
        else delete fresh;
    }
    if (chunk == nullptr) return nullptr;
    *chunk_out = chunk;
    return &chunk->entries[fd % kChunkSize];
}

Deadline::Deadline(uint32_t milliseconds)
    : infinite_(milliseconds == kInfinite),
      immediate_(milliseconds == 0),
      end_(infinite_ || immediate_ ? 0 : NowNanoseconds() + int64_t(milliseconds) * 1000000) {}

bool Deadline::Expired() const { return immediate_ || (!infinite_ && NowNanoseconds() >= end_); }

int64_t Deadline::RemainingNanoseconds() const {
    if (immediate_) return 0;
    int64_t left = end_ - NowNanoseconds();
    return left > 0 ? left : 0;
}

namespace {

// The records a thread has freed, for its next operations. A thread that
// only dequeues (or only starts) keeps at most kCachedOperations; the rest
// go back to the heap.
constexpr int kCachedOperations = 64;

struct OperationCache {
    Operation* head = nullptr;
    int count = 0;
    ~OperationCache() {
        while (Operation* op = head) {
            head = op->queue_next;
            delete op;
        }
    }
};

thread_local OperationCache operation_cache;

}  // namespace

Operation* NewOperation() {
    OperationCache& cache = operation_cache;
    Operation* op = cache.head;
    if (op == nullptr) return new (std::nothrow) Operation;
    cache.head = op->queue_next;
    --cache.count;
    // A fresh record of default members; the address is left as it is, since
    // only a connect reads it, after filling it.
    op->~Operation();
    return new (op) Operation;
}

void FreeOperation(Operation* op) {
    OperationCache& cache = operation_cache;
    if (cache.count >= kCachedOperations) {
        delete op;
        return;
    }
    op->queue_next = cache.head;
    cache.head = op;
    ++cache.count;
}

int Deadline::RemainingMilliseconds() const {
    if (infinite_) return -1;
    int64_t ms = (RemainingNanoseconds() + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : int(ms);
}

void Retain(Port* port) { port->references.fetch_add(1, std::memory_order_relaxed); }

void Release(Port* port) {
    if (port->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete port;
}

void LinkInFlight(Port* port, Operation* op) {
    op->prev = nullptr;
    op->next = port->in_flight;
    if (port->in_flight != nullptr) port->in_flight->prev = op;
    port->in_flight = op;
    ++port->in_flight_count;
}

void UnlinkInFlight(Port* port, Operation* op) {
    if (op->prev != nullptr) op->prev->next = op->next; else port->in_flight = op->next;
    if (op->next != nullptr) op->next->prev = op->prev;
    op->prev = op->next = nullptr;
    --port->in_flight_count;
}

int QueueReadyLocked(Port* port, Operation* op) {
    port->ready.Push(op);
    port->ready_hint.store(true, std::memory_order_release);
    if (!port->dequeuer_sleeping) return 0;
    port->dequeuer_sleeping = false;
    return port->WakeLocked();
}

Operation* PopReadyLocked(Port* port) {
    Operation* op = port->ready.Pop();
    if (port->ready.Empty()) port->ready_hint.store(false, std::memory_order_relaxed);
    return op;
}

void Discard(Operation* op) {
    if (!op->posted && op->kind == IoKind::kAccept && op->result >= 0) close(int(op->result));
    FreeOperation(op);
}

}  // namespace port_internal

using detail::IoKind;
using detail::IoRequest;
using detail::PortBackend;
using port_internal::Chunk;
using port_internal::Deadline;
using port_internal::FdEntry;
using port_internal::FileKind;
using port_internal::Operation;
using port_internal::Port;
using port_internal::Discard;
using port_internal::Entry;
using port_internal::QueueReadyLocked;
using port_internal::Release;
using port_internal::Retain;

namespace {

// ---- handles ------------------------------------------------------------------

constexpr int kPointerBits = int(sizeof(uintptr_t)) * 8;

void* MakeHandle(int fd, uint32_t generation) {
    return reinterpret_cast<void*>(uintptr_t(detail::EncodeHandleValue(fd, generation, kPointerBits)));
}

bool DecodeHandle(void* handle, int* fd, uint32_t* tag) {
    return detail::DecodeHandleValue(uint64_t(reinterpret_cast<uintptr_t>(handle)), kPointerBits, fd, tag);
}

bool GenerationMatches(const FdEntry& entry, uint32_t tag) {
    return detail::GenerationTag(entry.generation, kPointerBits) == tag;
}

// A slot whose chunk was never made is in generation 0.
bool IsFirstGeneration(uint32_t tag) { return detail::GenerationTag(0, kPointerBits) == tag; }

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

void SetError(int error) { detail::SetLastError(uint32_t(error)); }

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

bool PortAssociate(PortHandle handle, void* io_handle, uintptr_t key) {
    int32_t injected = 0;
    if (fault::Hit(fault::kPortAssociate, &injected)) {
        SetError(injected);
        return false;
    }
    Port* port = static_cast<Port*>(handle);
    int fd;
    uint32_t generation;
    if (port == nullptr || !DecodeHandle(io_handle, &fd, &generation)) {
        SetError(EBADF);
        return false;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        SetError(errno);
        return false;
    }
    FileKind kind = S_ISSOCK(status.st_mode)                             ? FileKind::kSocket
                    : (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) ? FileKind::kRegular
                                                                           : FileKind::kStream;
    Chunk* chunk = nullptr;
    FdEntry* entry = Entry(fd, &chunk, true);
    if (entry == nullptr) {
        SetError(ENOMEM);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(chunk->lock);
        if (!GenerationMatches(*entry, generation)) {
            SetError(EBADF);
            return false;
        }
        if (entry->port != nullptr) {  // a handle belongs to one port for its life
            SetError(EINVAL);
            return false;
        }
    }
    bool runs_at_submission = false;
    if (int error = port->Watch(fd, kind, &runs_at_submission)) {
        SetError(error);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(chunk->lock);
        if (GenerationMatches(*entry, generation) && entry->port == nullptr) {
            Retain(port);
            entry->port = port;
            entry->key = key;
            entry->kind = kind;
            entry->runs_at_submission = runs_at_submission;
            // What an earlier descriptor of the number left says nothing
            // of this one.
            entry->ring_watcher.store(nullptr, std::memory_order_relaxed);
            entry->ring_read_drained.store(false, std::memory_order_relaxed);
            entry->ring_readable.store(false, std::memory_order_relaxed);
            return true;
        }
    }
    // Another thread associated or closed the handle meanwhile.
    if (!runs_at_submission) port->Unwatch(fd);
    SetError(EINVAL);
    return false;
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

void* HandleFromFd(int fd) {
    if (fd < 0 || fd >= kMaxDescriptors) return nullptr;
    Chunk* chunk = nullptr;
    FdEntry* entry = Entry(fd, &chunk, true);
    if (entry == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(chunk->lock);
    return MakeHandle(fd, entry->generation);
}

int FdFromHandle(void* handle) {
    int fd;
    uint32_t generation;
    if (!DecodeHandle(handle, &fd, &generation)) return -1;
    Chunk* chunk = nullptr;
    FdEntry* entry = Entry(fd, &chunk, false);
    if (entry == nullptr) return IsFirstGeneration(generation) ? fd : -1;
    std::lock_guard<std::mutex> guard(chunk->lock);
    return GenerationMatches(*entry, generation) ? fd : -1;
}

int StartIo(void* handle, const IoRequest& request) {
    int fd;
    uint32_t generation;
    if (!DecodeHandle(handle, &fd, &generation)) return EBADF;
    if (request.overlapped == nullptr) return EINVAL;
    if (request.kind == IoKind::kConnect &&
        (request.address == nullptr || request.address_length == 0 ||
         request.address_length > sizeof(sockaddr_storage))) {
        return EINVAL;
    }
    if (request.kind == IoKind::kAccept && request.accepted == nullptr) return EINVAL;
    Chunk* chunk = nullptr;
    FdEntry* entry = Entry(fd, &chunk, false);
    if (entry == nullptr) return IsFirstGeneration(generation) ? EINVAL : EBADF;
    Port* port;
    Operation* op = port_internal::NewOperation();
    if (op == nullptr) return ENOMEM;
    bool runs_at_submission;
    {
        std::lock_guard<std::mutex> guard(chunk->lock);
        int refusal = !GenerationMatches(*entry, generation) ? EBADF : entry->port == nullptr ? EINVAL : 0;
        if (refusal != 0) {
            port_internal::FreeOperation(op);
            return refusal;
        }
        port = entry->port;
        Retain(port);
        op->key = entry->key;
        op->file_kind = entry->kind;
        runs_at_submission = entry->runs_at_submission;
    }
    op->kind = request.kind;
    op->fd = fd;
    op->overlapped = request.overlapped;
    op->buffer = request.buffer;
    op->length = request.length;
    if (op->file_kind == FileKind::kRegular) {
        op->offset = int64_t((uint64_t(request.overlapped->OffsetHigh) << 32) | request.overlapped->Offset);
    }
    op->accepted = request.accepted;
    if (request.kind == IoKind::kConnect) {
        memcpy(&op->address, request.address, request.address_length);
        op->address_length = socklen_t(request.address_length);
    }
    if (request.kind == IoKind::kAccept) *request.accepted = nullptr;
    request.overlapped->Internal = EINPROGRESS;
    request.overlapped->InternalHigh = 0;
    int error = port->Submit(entry, runs_at_submission, op);
    Release(port);
    if (error != 0) {
        port_internal::FreeOperation(op);
        request.overlapped->Internal = static_cast<unsigned long>(error);
    }
    return error;
}

int CloseHandle(void* handle) {
    int fd;
    uint32_t generation;
    if (!DecodeHandle(handle, &fd, &generation)) return EBADF;
    Chunk* chunk = nullptr;
    FdEntry* entry = Entry(fd, &chunk, true);
    Port* port = nullptr;
    if (entry != nullptr) {
        std::lock_guard<std::mutex> guard(chunk->lock);
        if (!GenerationMatches(*entry, generation)) return EBADF;
        port = entry->port;  // its reference passes to this call
        entry->port = nullptr;
        ++entry->generation;
    }
    if (port != nullptr) {
        {
            std::lock_guard<std::mutex> guard(port->lock);
            if (!port->closed) port->CancelLocked(entry, fd);
        }
        Release(port);
    }
    if (close(fd) != 0) return errno;
    return 0;
}

}  // namespace detail

}  // namespace kernel
}  // namespace quorvex
