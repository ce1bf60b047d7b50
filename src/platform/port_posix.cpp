// The completion port on Linux, with the meanings of the Win32 port calls,
// and the table of descriptors that gives handles their associations.
//
// Two backends sit side by side; each port picks one when it is created:
//   io_uring  operations run in the kernel and complete into the port's own
//             ring; a dequeue with a time limit sleeps in io_uring_enter.
//   epoll     for kernels that refuse io_uring (ENOSYS, EPERM, disabled by
//             sysctl or seccomp, or lacking the features relied on below):
//             descriptors are watched edge-triggered and each operation runs
//             non-blocking once its descriptor is ready; regular files, which
//             epoll cannot watch, complete at submission.
// Posted packets and, under epoll, finished operations wait in the port's
// ready queue. A poster wakes the dequeuing thread only while that thread
// sleeps (one NOP submission or one eventfd write), so a post costs at most
// one system call and none while the loop is busy.
//
// Ownership. An Operation belongs to its port from submission until it is
// dequeued or discarded; over the same span the caller's buffer and
// Overlapped belong to the kernel (io_uring) or to the port (epoll). Closing
// the port cancels what is in flight and reaps every operation before the
// ring is released, so nothing is written into any memory once PortClose has
// returned. The Port record itself lives on while associations name it, so
// that a handle bound to a closed port is refused (ESHUTDOWN), never followed
// into freed memory.
//
// Locks. Each chunk of the descriptor table has a lock for its slots; each
// port has one lock for its queues, its in-flight list, its submission ring
// and the wait lists of its descriptors. Where both are held, the port lock
// is taken first.
#include "platform/port_posix.h"

#include <fcntl.h>
#include <liburing.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include "platform/posix_error.h"

namespace quorvex {
namespace kernel {

using detail::IoKind;
using detail::IoRequest;
using detail::PortBackend;

namespace {

// user_data of the ring entries that are not operations.
constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kCancelTag = 2;
// epoll data of the port's own wake descriptor.
constexpr uint64_t kWakeData = ~uint64_t(0);

enum class FileKind : uint8_t {
    kSocket,   // recv/send; writes never raise SIGPIPE
    kRegular,  // regular files and block devices: the Overlapped offset applies
    kStream,   // pipes, terminals, character devices: the offset is ignored
};

struct Port;

struct Operation {
    Operation* prev = nullptr;        // the port's in-flight list
    Operation* next = nullptr;
    Operation* queue_next = nullptr;  // the ready queue or a descriptor's wait list
    bool posted = false;              // a packet of PortPost, not an operation
    bool connecting = false;          // epoll: connect(2) answered EINPROGRESS
    bool cancel_requested = false;    // io_uring: a cancel request was submitted
    IoKind kind = IoKind::kRead;
    FileKind file_kind = FileKind::kStream;
    int fd = -1;
    Overlapped* overlapped = nullptr;
    uintptr_t key = 0;
    void* buffer = nullptr;
    uint32_t length = 0;
    int64_t offset = -1;
    void** accepted = nullptr;
    sockaddr_storage address;
    socklen_t address_length = 0;
    // Bytes transferred (or the accepted descriptor) when >= 0, -errno when
    // the operation failed; the byte count of a posted packet.
    int64_t result = 0;
};

class OperationQueue {
public:
    bool Empty() const { return head_ == nullptr; }
    void Push(Operation* op) {
        op->queue_next = nullptr;
        if (tail_ != nullptr) tail_->queue_next = op; else head_ = op;
        tail_ = op;
    }
    Operation* Front() const { return head_; }
    Operation* Pop() {
        Operation* op = head_;
        if (op == nullptr) return nullptr;
        head_ = op->queue_next;
        if (head_ == nullptr) tail_ = nullptr;
        op->queue_next = nullptr;
        return op;
    }
    // Unlinks op wherever it is; linear, used only on failure paths.
    void Remove(Operation* op) {
        Operation* previous = nullptr;
        for (Operation* at = head_; at != nullptr; previous = at, at = at->queue_next) {
            if (at != op) continue;
            if (previous != nullptr) previous->queue_next = at->queue_next; else head_ = at->queue_next;
            if (tail_ == at) tail_ = previous;
            return;
        }
    }

private:
    Operation* head_ = nullptr;
    Operation* tail_ = nullptr;
};

struct Port {
    std::atomic<int> references{1};  // the port handle plus one per association
    PortBackend backend = PortBackend::kEpoll;
    std::mutex lock;
    // ---- guarded by lock ----
    bool closed = false;
    bool dequeuer_sleeping = false;  // the dequeuing thread sleeps or is about to
    OperationQueue ready;
    Operation* in_flight = nullptr;  // every operation started and not yet finished
    size_t in_flight_count = 0;
    io_uring ring;                   // io_uring: its submission side
    // ---- epoll only, fixed after creation ----
    int epoll_fd = -1;
    int wake_fd = -1;
};

// Relaxed order is enough, because the caller already has something that keeps the port alive: its
// own reference, or a chunk lock under which the entry still names the port.
void Retain(Port* port) { port->references.fetch_add(1, std::memory_order_relaxed); }

// The acquire-release order makes the other holders' last writes visible to the thread that
// deletes the port.
void Release(Port* port) {
    if (port->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete port;
}

// ---- descriptor table -------------------------------------------------------

struct FdEntry {
    // ---- guarded by the chunk lock ----
    uint32_t generation = 0;
    Port* port = nullptr;  // null: not associated (holds a reference otherwise)
    uintptr_t key = 0;
    FileKind kind = FileKind::kStream;
    bool runs_at_submission = false;  // epoll: a descriptor epoll cannot watch
    // ---- guarded by port->lock (epoll backend) ----
    OperationQueue readers;  // reads and accepts waiting for readiness, in order
    OperationQueue writers;  // writes and connects
};

constexpr int kChunkSize = 1024;
// The division covers the whole descriptor table only if kChunkSize divides kMaxDescriptors (1 <<
// 22, or 4194304) without remainder.
constexpr int kChunkCount = detail::kMaxDescriptors / kChunkSize;

struct Chunk {
    std::mutex lock;
    FdEntry entries[kChunkSize];
};

// A slot goes from null to a chunk at most once and is not reset here, so an entry's address stays
// valid for the life of the process and may be kept after the chunk's lock is dropped.
std::atomic<Chunk*> chunks[kChunkCount];

// The slot of fd, creating its chunk when create is set; null when the chunk
// does not exist (every slot in it is then in generation 0, unassociated)
// or cannot be allocated.
FdEntry* Entry(int fd, Chunk** chunk_out, bool create) {
    std::atomic<Chunk*>& slot = chunks[fd / kChunkSize];
    Chunk* chunk = slot.load(std::memory_order_acquire);
    if (chunk == nullptr && create) {
        Chunk* fresh = new (std::nothrow) Chunk;
        if (fresh == nullptr) return nullptr;
        // Two threads may both build the chunk. The loser's failed exchange loads the winner's
        // pointer into chunk, so it deletes its own copy and goes on with the shared one.
        if (slot.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel)) chunk = fresh;
        else delete fresh;
    }
    if (chunk == nullptr) return nullptr;
    *chunk_out = chunk;
    return &chunk->entries[fd % kChunkSize];
}

constexpr bool kHandlesCarryGeneration = sizeof(uintptr_t) >= 8;

void* MakeHandle(int fd, uint32_t generation) {
    uint64_t value = uint64_t(fd) + 1;
    if (kHandlesCarryGeneration) value |= uint64_t(generation) << 32;
    return reinterpret_cast<void*>(uintptr_t(value));
}

bool DecodeHandle(void* handle, int* fd, uint32_t* generation) {
    uint64_t value = uint64_t(reinterpret_cast<uintptr_t>(handle));
    uint64_t low = value & 0xFFFFFFFFu;
    if (low == 0 || low > uint64_t(detail::kMaxDescriptors)) return false;
    *fd = int(low - 1);
    *generation = uint32_t(value >> 32);
    return true;
}

bool GenerationMatches(const FdEntry& entry, uint32_t generation) {
    return !kHandlesCarryGeneration || entry.generation == generation;
}

// ---- shared helpers ---------------------------------------------------------

int64_t NowNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The cast comes before the multiplication, because seconds times 1000000000 overflows where
    // time_t has 32 bits.
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The end of a dequeue's wait. Never early: a finite wait ends only once the
// monotonic clock has reached the end.
class Deadline {
public:
    explicit Deadline(uint32_t milliseconds)
        : infinite_(milliseconds == kInfinite), end_(NowNanoseconds() + int64_t(milliseconds) * 1000000) {}
    bool Infinite() const { return infinite_; }
    bool Expired() const { return !infinite_ && NowNanoseconds() >= end_; }
    int64_t RemainingNanoseconds() const {
        int64_t left = end_ - NowNanoseconds();
        return left > 0 ? left : 0;
    }
    // For epoll_wait: rounded up, -1 without limit.
    int RemainingMilliseconds() const {
        if (infinite_) return -1;
        int64_t ms = (RemainingNanoseconds() + 999999) / 1000000;
        return ms > INT_MAX ? INT_MAX : int(ms);
    }

private:
    bool infinite_;
    int64_t end_;
};

// Puts op at the head, so the list runs from newest to oldest. The caller holds the port's lock.
void LinkInFlight(Port* port, Operation* op) {
    op->prev = nullptr;
    op->next = port->in_flight;
    if (port->in_flight != nullptr) port->in_flight->prev = op;
    port->in_flight = op;
    ++port->in_flight_count;
}

// op must be on the list: one with a null prev is taken for the head, and in_flight would be
// overwritten with its next.
void UnlinkInFlight(Port* port, Operation* op) {
    if (op->prev != nullptr) op->prev->next = op->next; else port->in_flight = op->next;
    if (op->next != nullptr) op->next->prev = op->prev;
    op->prev = op->next = nullptr;
    --port->in_flight_count;
}

// Frees an operation whose packet will never be dequeued; an accepted
// descriptor that nobody will receive is closed.
void Discard(Operation* op) {
    if (!op->posted && op->kind == IoKind::kAccept && op->result >= 0) close(int(op->result));
    delete op;
}

io_uring_sqe* NextSubmission(Port* port) {
    io_uring_sqe* sqe = io_uring_get_sqe(&port->ring);
    if (sqe == nullptr) {
        io_uring_submit(&port->ring);
        sqe = io_uring_get_sqe(&port->ring);
    }
    return sqe;
}

// Ends the sleep of the dequeuing thread. port->lock held.
int WakeLocked(Port* port) {
    if (port->backend == PortBackend::kIoUring) {
        io_uring_sqe* sqe = NextSubmission(port);
        if (sqe == nullptr) return EAGAIN;
        io_uring_prep_nop(sqe);
        io_uring_sqe_set_data64(sqe, kWakeTag);
        int submitted = io_uring_submit(&port->ring);
        return submitted < 0 ? -submitted : 0;
    }
    uint64_t one = 1;
    // A full counter already means a pending wake-up.
    if (write(port->wake_fd, &one, sizeof one) < 0 && errno != EAGAIN) return errno;
    return 0;
}

// Queues a finished operation or a posted packet, waking the dequeuer when
// it sleeps. port->lock held.
int QueueReadyLocked(Port* port, Operation* op) {
    port->ready.Push(op);
    if (!port->dequeuer_sleeping) return 0;
    port->dequeuer_sleeping = false;
    return WakeLocked(port);
}

// ---- io_uring backend -------------------------------------------------------

int CreateRing(Port* port) {
    io_uring_params params;
    memset(&params, 0, sizeof params);
    params.flags = IORING_SETUP_CQSIZE;
    params.cq_entries = 4096;
    int result = io_uring_queue_init_params(256, &port->ring, &params);
    if (result < 0) return -result;
    // Waits with a time limit must not consume submission entries (other
    // threads submit concurrently), and completions must never be dropped.
    const unsigned required = IORING_FEAT_EXT_ARG | IORING_FEAT_NODROP;
    if ((params.features & required) != required) {
        io_uring_queue_exit(&port->ring);
        return ENOSYS;
    }
    return 0;
}

void PrepareSubmission(io_uring_sqe* sqe, Operation* op) {
    switch (op->kind) {
    case IoKind::kRead:
        if (op->file_kind == FileKind::kSocket) io_uring_prep_recv(sqe, op->fd, op->buffer, op->length, 0);
        else io_uring_prep_read(sqe, op->fd, op->buffer, op->length, uint64_t(op->offset));
        break;
    case IoKind::kWrite:
        if (op->file_kind == FileKind::kSocket)
            io_uring_prep_send(sqe, op->fd, op->buffer, op->length, MSG_NOSIGNAL);
        else io_uring_prep_write(sqe, op->fd, op->buffer, op->length, uint64_t(op->offset));
        break;
    case IoKind::kAccept:
        io_uring_prep_accept(sqe, op->fd, nullptr, nullptr, SOCK_CLOEXEC);
        break;
    case IoKind::kConnect:
        io_uring_prep_connect(sqe, op->fd, reinterpret_cast<sockaddr*>(&op->address), op->address_length);
        break;
    }
    io_uring_sqe_set_data(sqe, op);
}

int SubmitToRing(Port* port, Operation* op) {
    std::lock_guard<std::mutex> guard(port->lock);
    if (port->closed) return ESHUTDOWN;
    io_uring_sqe* sqe = NextSubmission(port);
    if (sqe == nullptr) return EAGAIN;
    PrepareSubmission(sqe, op);
    LinkInFlight(port, op);
    // The entry is in the ring from here on: a refused io_uring_enter leaves
    // it to the next submission, so the operation counts as started.
    io_uring_submit(&port->ring);
    return 0;
}

// Takes the next finished operation out of the ring; null when it holds none.
Operation* ReapFromRing(Port* port) {
    io_uring_cqe* cqe = nullptr;
    while (io_uring_peek_cqe(&port->ring, &cqe) == 0 && cqe != nullptr) {
        uint64_t data = cqe->user_data;
        int32_t result = cqe->res;
        io_uring_cqe_seen(&port->ring, cqe);
        if (data == kWakeTag || data == kCancelTag) continue;
        Operation* op = reinterpret_cast<Operation*>(uintptr_t(data));
        op->result = result;
        std::lock_guard<std::mutex> guard(port->lock);
        UnlinkInFlight(port, op);
        return op;
    }
    return nullptr;
}

// Sleeps until the ring holds a completion or the deadline passes. Returns
// 0, or the errno of an unexpected failure.
int WaitOnRing(Port* port, const Deadline& deadline) {
    long result;
    if (deadline.Infinite()) {
        result = syscall(__NR_io_uring_enter, port->ring.ring_fd, 0, 1, IORING_ENTER_GETEVENTS, nullptr, 0);
    } else {
        int64_t left = deadline.RemainingNanoseconds();
        __kernel_timespec timeout;
        timeout.tv_sec = left / 1000000000;
        timeout.tv_nsec = left % 1000000000;
        io_uring_getevents_arg argument;
        memset(&argument, 0, sizeof argument);
        argument.ts = uint64_t(uintptr_t(&timeout));
        result = syscall(__NR_io_uring_enter, port->ring.ring_fd, 0, 1,
                         IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &argument, sizeof argument);
    }
    if (result < 0 && errno != ETIME && errno != EINTR && errno != EAGAIN && errno != EBUSY) return errno;
    return 0;
}

Operation* DequeueFromRing(Port* port, const Deadline& deadline, int* error) {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(port->lock);
            if (!port->ready.Empty()) return port->ready.Pop();
        }
        if (Operation* op = ReapFromRing(port)) return op;
        {
            std::lock_guard<std::mutex> guard(port->lock);
            if (!port->ready.Empty()) return port->ready.Pop();
            if (deadline.Expired()) return nullptr;
            port->dequeuer_sleeping = true;
        }
        *error = WaitOnRing(port, deadline);
        {
            std::lock_guard<std::mutex> guard(port->lock);
            port->dequeuer_sleeping = false;
        }
        if (*error != 0) return nullptr;
    }
}

void CancelInRingLocked(Port* port, int fd_or_any) {
    bool requested = false;
    for (Operation* op = port->in_flight; op != nullptr; op = op->next) {
        if (op->cancel_requested || (fd_or_any >= 0 && op->fd != fd_or_any)) continue;
        io_uring_sqe* sqe = NextSubmission(port);
        if (sqe == nullptr) break;
        io_uring_prep_cancel64(sqe, uint64_t(uintptr_t(op)), 0);
        io_uring_sqe_set_data64(sqe, kCancelTag);
        op->cancel_requested = true;
        requested = true;
    }
    if (requested) io_uring_submit(&port->ring);
}

void CloseRing(Port* port) {
    {
        std::lock_guard<std::mutex> guard(port->lock);
        port->closed = true;
        CancelInRingLocked(port, -1);
    }
    // Nobody submits any more: reap until the kernel holds no operation.
    while (port->in_flight_count > 0) {
        io_uring_cqe* cqe = nullptr;
        if (io_uring_wait_cqe(&port->ring, &cqe) != 0 || cqe == nullptr) {
            std::lock_guard<std::mutex> guard(port->lock);
            CancelInRingLocked(port, -1);
            continue;
        }
        uint64_t data = cqe->user_data;
        int32_t result = cqe->res;
        io_uring_cqe_seen(&port->ring, cqe);
        if (data == kWakeTag || data == kCancelTag) continue;
        Operation* op = reinterpret_cast<Operation*>(uintptr_t(data));
        op->result = result;
        UnlinkInFlight(port, op);
        Discard(op);
    }
    io_uring_queue_exit(&port->ring);
}

// ---- epoll backend ----------------------------------------------------------

int CreateEpoll(Port* port) {
    port->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (port->epoll_fd < 0) return errno;
    port->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (port->wake_fd < 0) {
        int error = errno;
        close(port->epoll_fd);
        return error;
    }
    epoll_event event;
    memset(&event, 0, sizeof event);
    event.events = EPOLLIN;
    event.data.u64 = kWakeData;
    if (epoll_ctl(port->epoll_fd, EPOLL_CTL_ADD, port->wake_fd, &event) != 0) {
        int error = errno;
        close(port->wake_fd);
        close(port->epoll_fd);
        return error;
    }
    return 0;
}

// Runs op once without blocking (unless its descriptor cannot be watched).
// Returns true when it finished, with op->result set; false when it must
// wait for readiness.
bool Attempt(Operation* op) {
    for (;;) {
        ssize_t done = -1;
        switch (op->kind) {
        case IoKind::kRead:
            if (op->file_kind == FileKind::kSocket) done = recv(op->fd, op->buffer, op->length, 0);
            else if (op->file_kind == FileKind::kRegular) done = pread(op->fd, op->buffer, op->length, op->offset);
            else done = read(op->fd, op->buffer, op->length);
            break;
        case IoKind::kWrite:
            if (op->file_kind == FileKind::kSocket) done = send(op->fd, op->buffer, op->length, MSG_NOSIGNAL);
            else if (op->file_kind == FileKind::kRegular) done = pwrite(op->fd, op->buffer, op->length, op->offset);
            else done = write(op->fd, op->buffer, op->length);
            break;
        case IoKind::kAccept:
            done = accept4(op->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            break;
        case IoKind::kConnect:
            if (!op->connecting) {
                done = connect(op->fd, reinterpret_cast<sockaddr*>(&op->address), op->address_length);
                if (done < 0 && errno == EINPROGRESS) {
                    op->connecting = true;
                    return false;
                }
            } else {
                int pending = 0;
                socklen_t size = sizeof pending;
                if (getsockopt(op->fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) pending = errno;
                if (pending != 0) {
                    op->result = -pending;
                    return true;
                }
                sockaddr_storage peer;
                socklen_t peer_size = sizeof peer;
                if (getpeername(op->fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
                    if (errno == ENOTCONN) return false;  // not yet connected: a spurious edge
                    op->result = -errno;
                    return true;
                }
                done = 0;
            }
            break;
        }
        if (done >= 0) {
            op->result = op->kind == IoKind::kConnect ? 0 : int64_t(done);
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        op->result = -errno;
        return true;
    }
}

// Runs the waiting operations of one direction in order until one would
// block. port->lock held; the dequeuing thread is the caller.
void RunWaitingLocked(Port* port, OperationQueue* waiting) {
    while (Operation* op = waiting->Front()) {
        if (!Attempt(op)) return;
        waiting->Pop();
        UnlinkInFlight(port, op);
        port->ready.Push(op);
    }
}

void HandleReadiness(Port* port, const epoll_event& event) {
    if (event.data.u64 == kWakeData) {
        uint64_t count;
        while (read(port->wake_fd, &count, sizeof count) > 0) {
        }
        return;
    }
    int fd = int(event.data.u64);
    Chunk* chunk = nullptr;
    FdEntry* entry = Entry(fd, &chunk, false);
    if (entry == nullptr) return;
    {
        // A stale event for a descriptor that has since moved on is ignored.
        std::lock_guard<std::mutex> guard(chunk->lock);
        if (entry->port != port) return;
    }
    if (event.events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) RunWaitingLocked(port, &entry->readers);
    if (event.events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) RunWaitingLocked(port, &entry->writers);
}

int SubmitToEpoll(Port* port, FdEntry* entry, bool runs_at_submission, Operation* op) {
    if (runs_at_submission) {
        // Regular files and descriptors epoll refuses: the call completes now
        // (it may block the caller, as reading a regular file does).
        {
            std::lock_guard<std::mutex> guard(port->lock);
            if (port->closed) return ESHUTDOWN;
        }
        Attempt(op);
        std::lock_guard<std::mutex> guard(port->lock);
        if (port->closed) {
            Discard(op);
            return 0;  // it took effect; its packet went with the port
        }
        QueueReadyLocked(port, op);
        return 0;
    }
    std::lock_guard<std::mutex> guard(port->lock);
    if (port->closed) return ESHUTDOWN;
    bool reads = op->kind == IoKind::kRead || op->kind == IoKind::kAccept;
    OperationQueue* waiting = reads ? &entry->readers : &entry->writers;
    // Behind a waiting operation a new one waits too, so that operations of
    // one direction finish in the order they were started.
    if (waiting->Empty() && Attempt(op)) {
        // The operation has taken effect, so its packet stays queued even if
        // the wake-up cannot be sent; the next dequeue finds it.
        QueueReadyLocked(port, op);
        return 0;
    }
    waiting->Push(op);
    LinkInFlight(port, op);
    return 0;
}

Operation* DequeueFromEpoll(Port* port, const Deadline& deadline, int* error) {
    bool looked = false;
    for (;;) {
        int timeout;
        {
            std::lock_guard<std::mutex> guard(port->lock);
            if (!port->ready.Empty()) return port->ready.Pop();
            if (looked && deadline.Expired()) return nullptr;
            timeout = deadline.RemainingMilliseconds();
            port->dequeuer_sleeping = timeout != 0;
        }
        looked = true;
        epoll_event events[64];
        int count = epoll_wait(port->epoll_fd, events, 64, timeout);
        int wait_error = count < 0 ? errno : 0;
        {
            std::lock_guard<std::mutex> guard(port->lock);
            port->dequeuer_sleeping = false;
            for (int i = 0; i < count; ++i) HandleReadiness(port, events[i]);
        }
        if (wait_error != 0 && wait_error != EINTR) {
            *error = wait_error;
            return nullptr;
        }
    }
}

// Finishes every waiting operation of entry with ECANCELED. port->lock held.
void CancelWaitingLocked(Port* port, FdEntry* entry) {
    for (OperationQueue* waiting : {&entry->readers, &entry->writers}) {
        while (Operation* op = waiting->Pop()) {
            UnlinkInFlight(port, op);
            op->result = -ECANCELED;
            QueueReadyLocked(port, op);
        }
    }
}

void CloseEpoll(Port* port) {
    std::lock_guard<std::mutex> guard(port->lock);
    port->closed = true;
    // Nothing runs in the kernel: forget the waiting operations, and empty
    // the wait lists of their descriptors (all of them belong to this port).
    while (Operation* op = port->in_flight) {
        Chunk* chunk = nullptr;
        if (FdEntry* entry = Entry(op->fd, &chunk, false)) {
            while (entry->readers.Pop() != nullptr) {
            }
            while (entry->writers.Pop() != nullptr) {
            }
        }
        UnlinkInFlight(port, op);
        Discard(op);
    }
    close(port->wake_fd);
    close(port->epoll_fd);
}

// ---- backend choice ---------------------------------------------------------

std::atomic<int> forced_backend{int(PortBackend::kAutomatic)};

PortBackend WantedBackend() {
    PortBackend forced = PortBackend(forced_backend.load(std::memory_order_relaxed));
    if (forced != PortBackend::kAutomatic) return forced;
    const char* setting = getenv("QUORVEX_PORT_BACKEND");
    if (setting != nullptr && strcmp(setting, "epoll") == 0) return PortBackend::kEpoll;
    if (setting != nullptr && strcmp(setting, "io_uring") == 0) return PortBackend::kIoUring;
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
    Port* port = new (std::nothrow) Port;
    if (port == nullptr) {
        SetError(ENOMEM);
        return nullptr;
    }
    PortBackend wanted = WantedBackend();
    int error = 0;
    if (wanted != PortBackend::kEpoll) {
        error = CreateRing(port);
        if (error == 0) {
            port->backend = PortBackend::kIoUring;
            return port;
        }
        if (wanted == PortBackend::kIoUring) {
            delete port;
            SetError(error);
            return nullptr;
        }
    }
    error = CreateEpoll(port);
    if (error != 0) {
        delete port;
        SetError(error);
        return nullptr;
    }
    port->backend = PortBackend::kEpoll;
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
    bool runs_at_submission = port->backend == PortBackend::kEpoll && kind == FileKind::kRegular;
    bool watched = false;
    if (port->backend == PortBackend::kEpoll && !runs_at_submission) {
        epoll_event event;
        memset(&event, 0, sizeof event);
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        event.data.u64 = uint64_t(fd);
        if (epoll_ctl(port->epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0) {
            watched = true;
            int flags = fcntl(fd, F_GETFL);
            if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        } else if (errno == EPERM) {
            runs_at_submission = true;
        } else {
            SetError(errno == EEXIST ? EINVAL : errno);
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> guard(chunk->lock);
        if (GenerationMatches(*entry, generation) && entry->port == nullptr) {
            Retain(port);
            entry->port = port;
            entry->key = key;
            entry->kind = kind;
            entry->runs_at_submission = runs_at_submission;
            return true;
        }
    }
    // Another thread associated or closed the handle meanwhile.
    if (watched) epoll_ctl(port->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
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
    Operation* op = new (std::nothrow) Operation;
    if (op == nullptr) {
        SetError(ENOMEM);
        return false;
    }
    op->posted = true;
    op->key = key;
    op->overlapped = overlapped;
    op->result = bytes;
    std::lock_guard<std::mutex> guard(port->lock);
    int error = port->closed ? EBADF : QueueReadyLocked(port, op);
    if (error != 0) {
        port->ready.Remove(op);
        delete op;
        SetError(error);
        return false;
    }
    return true;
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
    Operation* op = port->backend == PortBackend::kIoUring ? DequeueFromRing(port, deadline, &error)
                                                           : DequeueFromEpoll(port, deadline, &error);
    if (op == nullptr) {
        SetError(error != 0 ? error : ETIMEDOUT);
        return false;
    }
    *key = op->key;
    *overlapped = op->overlapped;
    if (op->posted) {
        *bytes = uint32_t(op->result);
        delete op;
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
    delete op;
    if (failure != 0) {
        SetError(failure);
        return false;
    }
    return true;
}

void PortClose(PortHandle handle) {
    Port* port = static_cast<Port*>(handle);
    if (port == nullptr) return;
    if (port->backend == PortBackend::kIoUring) CloseRing(port);
    else CloseEpoll(port);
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

// Makes the chunk if needed but takes no reference and changes no generation, so repeated calls
// for one descriptor give the same value until CloseHandle runs.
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
    if (entry == nullptr) return generation == 0 || !kHandlesCarryGeneration ? fd : -1;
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
    if (entry == nullptr) return generation == 0 || !kHandlesCarryGeneration ? EINVAL : EBADF;
    Port* port;
    Operation* op = new (std::nothrow) Operation;
    if (op == nullptr) return ENOMEM;
    bool runs_at_submission;
    {
        std::lock_guard<std::mutex> guard(chunk->lock);
        int refusal = !GenerationMatches(*entry, generation) ? EBADF : entry->port == nullptr ? EINVAL : 0;
        if (refusal != 0) {
            delete op;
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
    int error = port->backend == PortBackend::kIoUring ? SubmitToRing(port, op)
                                                       : SubmitToEpoll(port, entry, runs_at_submission, op);
    Release(port);
    if (error != 0) {
        delete op;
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
            if (!port->closed) {
                if (port->backend == PortBackend::kIoUring) {
                    CancelInRingLocked(port, fd);
                } else {
                    CancelWaitingLocked(port, entry);
                    epoll_ctl(port->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
                }
            }
        }
        Release(port);
    }
    if (close(fd) != 0) return errno;
    return 0;
}

}  // namespace detail

}  // namespace kernel
}  // namespace quorvex
