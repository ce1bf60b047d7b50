// What the Linux completion port's two backends share: the operation record,
// the port record with its ready queue and in-flight list, the descriptor
// table and the handle codec, and the interface each backend implements.
// port_posix.cpp holds the port calls on top of it, port_posix_fds.cpp the
// descriptor table and the handle calls, port_posix_start.cpp associating
// and starting, port_posix_operations.cpp the shared records and queues;
// port_posix_uring*.cpp and port_posix_epoll.cpp are the backends.
//
// Ownership. An Operation belongs to its port from submission until it is
// dequeued or discarded; over the same span the caller's buffer and
// Overlapped belong to the kernel (io_uring) or to the port (epoll). Shut
// cancels what is in flight and reaps every operation before the kernel
// objects are released, so nothing is written into any memory once
// PortClose has returned. The Port record itself lives on while associations
// name it, so that a handle bound to a closed port is refused (ESHUTDOWN),
// never followed into freed memory.
//
// Locks. Each chunk of the descriptor table has a lock for its slots; each
// port has one lock for its queues, its in-flight list, its submission ring
// and the wait lists of its descriptors. Where both are held, the port lock
// is taken first.
#ifndef QUORVEX_PLATFORM_PORT_POSIX_INTERNAL_H
#define QUORVEX_PLATFORM_PORT_POSIX_INTERNAL_H

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/linux/port_posix.h"
#include "platform/linux/posix_error.h"

namespace quorvex {
namespace kernel {
namespace port_internal {

using detail::IoKind;
using detail::PortBackend;

enum class FileKind : uint8_t {
    kSocket,   // recv/send; writes never raise SIGPIPE
    kRegular,  // regular files and block devices: the Overlapped offset applies
    kStream,   // pipes, terminals, character devices: the offset is ignored
};

struct FdEntry;

struct Operation {
    Operation* prev = nullptr;        // the port's in-flight list
    Operation* next = nullptr;
    Operation* queue_next = nullptr;  // the ready queue or a descriptor's wait list
    bool posted = false;              // a packet of PortPost, not an operation
    bool connecting = false;          // epoll: connect(2) answered EINPROGRESS
    bool cancel_requested = false;    // io_uring: a cancel request was submitted
    bool waits_readiness = false;     // io_uring: a socket read parked in the readiness set
    bool cancel_wanted = false;       // io_uring: another thread asked the dequeuer to cancel it
    bool wait_first = false;          // io_uring: handed off, to wait for data or room before it tries
    IoKind kind = IoKind::kRead;
    FileKind file_kind = FileKind::kStream;
    int fd = -1;
    FdEntry* entry = nullptr;  // io_uring: the slot of fd when the operation was submitted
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

// A FIFO list through Operation::queue_next.
class OperationQueue {
public:
    bool Empty() const { return head_ == nullptr; }
    size_t Size() const { return size_; }
    void Push(Operation* op) {
        op->queue_next = nullptr;
        if (tail_ != nullptr) tail_->queue_next = op; else head_ = op;
        tail_ = op;
        ++size_;
    }
    Operation* Front() const { return head_; }
    Operation* Back() const { return tail_; }
    Operation* Pop() {
        Operation* op = head_;
        if (op == nullptr) return nullptr;
        head_ = op->queue_next;
        if (head_ == nullptr) tail_ = nullptr;
        op->queue_next = nullptr;
        --size_;
        return op;
    }
    // Unlinks op wherever it is; false when it is not queued here. Linear,
    // used only on failure paths.
    bool Remove(Operation* op) {
        Operation* previous = nullptr;
        for (Operation* at = head_; at != nullptr; previous = at, at = at->queue_next) {
            if (at != op) continue;
            if (previous != nullptr) previous->queue_next = at->queue_next; else head_ = at->queue_next;
            if (tail_ == at) tail_ = previous;
            at->queue_next = nullptr;
            --size_;
            return true;
        }
        return false;
    }

private:
    Operation* head_ = nullptr;
    Operation* tail_ = nullptr;
    size_t size_ = 0;
};

// The end of a dequeue's wait. Never early: a finite wait ends only once the
// monotonic clock has reached the end. A zero limit (a dequeue that only
// looks) has expired from the start and never reads the clock.
class Deadline {
public:
    explicit Deadline(uint32_t milliseconds);
    bool Infinite() const { return infinite_; }
    // A zero limit: the dequeue only looks.
    bool OnlyLooks() const { return immediate_; }
    // The monotonic time of the end, in nanoseconds; finite limits only.
    int64_t End() const { return end_; }
    bool Expired() const;
    int64_t RemainingNanoseconds() const;
    // For epoll_wait: rounded up, -1 without limit.
    int RemainingMilliseconds() const;

private:
    bool infinite_;
    bool immediate_;
    int64_t end_;
};

// The port's own socket calls go straight to the kernel. They must not be
// cancellation points (the port may hold its lock around them), and the C
// library's cancellation bookkeeping, which it does around every such call
// in a process with more than one thread, is a measurable part of a small
// echo's cost.
inline ssize_t ReceiveFromSocket(int fd, void* buffer, size_t length, int flags) {
#ifdef SYS_recvfrom
    return ssize_t(syscall(SYS_recvfrom, fd, buffer, length, flags, nullptr, nullptr));
#else
    return recv(fd, buffer, length, flags);
#endif
}

inline ssize_t SendToSocket(int fd, const void* buffer, size_t length, int flags) {
#ifdef SYS_sendto
    return ssize_t(syscall(SYS_sendto, fd, buffer, length, flags, nullptr, 0));
#else
    return send(fd, buffer, length, flags);
#endif
}

// epoll_wait, straight to the kernel as the socket calls above.
inline int EpollWait(int epoll_fd, epoll_event* events, int capacity, int timeout_ms) {
#ifdef SYS_epoll_wait
    return int(syscall(SYS_epoll_wait, epoll_fd, events, capacity, timeout_ms));
#else
    return epoll_wait(epoll_fd, events, capacity, timeout_ms);
#endif
}

// Whether fd is a TCP socket: there a short read leaves nothing to read, so
// that it takes up what an edge-triggered epoll reported. Other sockets
// (datagrams, Unix sockets passing descriptors or credentials) may leave
// data behind a short read.
inline bool IsTcpSocket(int fd) {
    int protocol = 0;
    socklen_t size = sizeof protocol;
    return getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == IPPROTO_TCP;
}

// Urgent data, the end of the stream and errors stay readable without a new
// edge: once epoll has reported one of them, a short read proves nothing.
constexpr uint32_t kShortReadsProveNothing = EPOLLPRI | EPOLLRDHUP | EPOLLHUP | EPOLLERR;

// The most bytes Linux moves in one read or write (MAX_RW_COUNT): a read of
// more may be short with data still waiting.
constexpr uint64_t kLongestTransfer = 0x7FFFF000;

// True when a read of length bytes that brought result stopped short for
// want of data, on a socket where short reads drain: only a read within
// the kernel's cap on one transfer is short for that reason.
inline bool CameShort(int64_t result, uint64_t length) {
    return result > 0 && uint64_t(result) < length && length <= kLongestTransfer;
}

// An alarm of the dequeuing thread that ends its sleeps without a timer per
// sleep. It is set in the kernel for the end of one finite wait and then
// also serves every later wait whose end is no earlier: such a wait sleeps
// without a limit, because the alarm ends it in time, and a wait that the
// alarm ends before its own end sleeps again. A thread that sleeps thousands
// of times a second then sets a kernel timer about once per limit instead of
// once per sleep (setting one costs about as much as the sleep's own system
// call on virtual machines). The dequeuing thread only.
class SleepAlarm {
public:
    // True when a wait until deadline may sleep without a limit: the
    // deadline is infinite, the alarm is set for no later than its end, or
    // set(end) has just set it for the end (and returned true).
    template <class Set>
    bool Covers(const Deadline& deadline, Set set) {
        if (deadline.Infinite()) return true;
        if (!usable_) return false;
        if (set_) return at_ <= deadline.End();
        if (!set(deadline.End())) return false;
        set_ = true;
        at_ = deadline.End();
        return true;
    }
    // The kernel has reported the alarm: rung, or refused (rang false), in
    // which case waits are timed from then on.
    void Reported(bool rang) {
        set_ = false;
        if (!rang) usable_ = false;
    }
    // The kernel cannot set alarms: waits are timed.
    void Disable() { usable_ = false; }

private:
    bool usable_ = true;
    bool set_ = false;
    int64_t at_ = 0;
};

// Operation records come from a small cache of the calling thread, so that
// a loop thread that starts operations in its completion handlers reuses the
// records of the operations it has just dequeued instead of allocating. Null
// when memory runs out.
Operation* NewOperation();
// Returns a record to the calling thread's cache (or to the heap when the
// cache is full). Any thread.
void FreeOperation(Operation* op);

// ---- descriptor table -------------------------------------------------------

class Port;

struct FdEntry {
    // ---- guarded by the chunk lock ----
    uint32_t generation = 0;
    Port* port = nullptr;  // null: not associated (holds a reference otherwise)
    uintptr_t key = 0;
    FileKind kind = FileKind::kStream;
    bool runs_at_submission = false;  // epoll: a descriptor epoll cannot watch
    // ---- io_uring backend: hints, read and written without a lock ----
    // The last read on the socket emptied it (a short read).
    std::atomic<bool> ring_read_drained{false};
    std::atomic<uint32_t> ring_writes{0};  // socket writes in the ring
    // Socket reads in the ring or parked in the readiness set.
    std::atomic<uint32_t> ring_reads{0};
    // The readiness set has reported data since a read last found none.
    std::atomic<bool> ring_readable{false};
    // The port whose readiness set holds fd (only compared, never followed;
    // cleared when the descriptor is associated).
    std::atomic<const Port*> ring_watcher{nullptr};
    // With ring_watcher: a short read leaves nothing to read (TCP).
    std::atomic<bool> ring_short_read_drains{false};
    // ---- io_uring backend, guarded by port->lock ----
    Operation* ring_parked = nullptr;  // the socket read waiting for readiness
    // ---- guarded by port->lock (epoll backend) ----
    OperationQueue readers;  // reads and accepts waiting for readiness, in order
    OperationQueue writers;  // writes and connects
    bool short_read_drains = false;  // a short read leaves nothing to read (TCP)
    bool read_drained = false;       // nothing to read until epoll says otherwise
};

constexpr int kChunkSize = 1024;

struct Chunk {
    std::mutex lock;
    FdEntry entries[kChunkSize];
};

// The slot of fd (0 <= fd < kMaxDescriptors), creating its chunk when create
// is set; null when the chunk does not exist (every slot in it is then in
// generation 0, unassociated) or cannot be allocated.
FdEntry* Entry(int fd, Chunk** chunk_out, bool create);

// ---- handles ------------------------------------------------------------------

constexpr int kPointerBits = int(sizeof(uintptr_t)) * 8;

inline void* MakeHandle(int fd, uint32_t generation) {
    return reinterpret_cast<void*>(uintptr_t(detail::EncodeHandleValue(fd, generation, kPointerBits)));
}

inline bool DecodeHandle(void* handle, int* fd, uint32_t* tag) {
    return detail::DecodeHandleValue(uint64_t(reinterpret_cast<uintptr_t>(handle)), kPointerBits, fd, tag);
}

inline bool GenerationMatches(const FdEntry& entry, uint32_t tag) {
    return detail::GenerationTag(entry.generation, kPointerBits) == tag;
}

// A slot whose chunk was never made is in generation 0.
inline bool IsFirstGeneration(uint32_t tag) { return detail::GenerationTag(0, kPointerBits) == tag; }

// The calling thread's last error, for the port calls that fail.
inline void SetError(int error) { detail::SetLastError(uint32_t(error)); }

// ---- the port ---------------------------------------------------------------

// Tells threads apart for the dequeuer test: the address of a variable of
// the calling thread. A thread's address may be reused once it has ended,
// which is why a port forgets its dequeuer when it stops taking operations.
inline const void* ThisThread() {
    static thread_local char marker;
    return &marker;
}

// One completion port. The shared part holds what every backend queues and
// counts; a backend derives and implements the calls below.
class Port {
public:
    explicit Port(PortBackend kind) : backend(kind) {}
    virtual ~Port() = default;

    // Creates the backend's kernel objects. Returns 0 or an errno value (the
    // port is then deleted without Shut). Once, before any other call.
    virtual int Open() = 0;
    // Prepares fd, of the given kind, for operations through this port.
    // Sets *runs_at_submission when its operations complete at submission.
    // Returns 0 or an errno value (EINVAL for a descriptor already watched).
    virtual int Watch(int fd, FileKind kind, bool* runs_at_submission) = 0;
    // Undoes a successful Watch whose association was then not made.
    virtual void Unwatch(int fd) = 0;
    // Starts op (not yet linked anywhere) on the descriptor of entry, whose
    // runs_at_submission was read with the association. Returns 0 when a
    // packet will follow, otherwise an errno value (ESHUTDOWN once the port
    // refuses new operations) and op is the caller's again. No lock held.
    virtual int Submit(FdEntry* entry, bool runs_at_submission, Operation* op) = 0;
    // The next finished operation or posted packet, waiting until the
    // deadline; null when none came (*error: 0, or the errno of a failed
    // wait). The dequeuing thread only.
    virtual Operation* Dequeue(const Deadline& deadline, int* error) = 0;
    // Cancels the operations in flight on fd, whose association has just
    // ended: their packets carry ECANCELED. lock held, port not closed.
    virtual void CancelLocked(FdEntry* entry, int fd) = 0;
    // Marks the port closed (and refusing new operations), ends and discards
    // every operation in flight and
    // releases the backend's kernel objects. Once, from PortClose.
    virtual void Shut() = 0;
    // Ends the sleep of the dequeuing thread. lock held, or (PortPost) not,
    // while the port is open.
    virtual int WakeLocked() = 0;
    // Hands the kernel the operations that the dequeuing thread started and
    // the backend held back to submit together. lock held.
    virtual void SubmitHeldLocked() {}
    // True when start calls of the dequeuing thread wait to be submitted;
    // read without the lock, so it may be stale.
    virtual bool HoldsSubmissions() const { return false; }
    // Notes the calling thread, which dequeues, as the dequeuer, unless the
    // port refuses new operations. lock held.
    void NoteDequeuerLocked() {
        if (!refuses_new_operations) dequeuer.store(ThisThread(), std::memory_order_relaxed);
    }
    // Called with the dequeuing thread's last dequeue behind it: from now on
    // no start call is treated as the dequeuer's. lock held.
    void ForgetDequeuerLocked() { dequeuer.store(nullptr, std::memory_order_relaxed); }
    // True on the dequeuing thread (read without the lock): what it starts
    // may be held back or handed out next.
    bool OnDequeuer() const { return dequeuer.load(std::memory_order_relaxed) == ThisThread(); }

    const PortBackend backend;
    std::atomic<int> references{1};  // the port handle plus one per association
    // The thread that dequeues: null before its first dequeue and once the
    // port refuses new operations. Written under lock.
    std::atomic<const void*> dequeuer{nullptr};
    std::mutex lock;
    // ---- guarded by lock ----
    bool closed = false;
    bool refuses_new_operations = false;  // PortRefuseNewOperations or PortClose: Submit answers ESHUTDOWN
    bool dequeuer_sleeping = false;  // the dequeuing thread sleeps or is about to
    OperationQueue ready;
    // Whether ready holds packets, for a look without the lock: set with
    // every push, cleared by the pop that empties it.
    std::atomic<bool> ready_hint{false};
    Operation* in_flight = nullptr;  // every operation started and not yet finished
    size_t in_flight_count = 0;
};

// An unopened port of each backend; null when it cannot be allocated.
Port* AllocateUringPort();
Port* AllocateEpollPort();

void Retain(Port* port);
void Release(Port* port);

// The in-flight list. port->lock held.
void LinkInFlight(Port* port, Operation* op);
void UnlinkInFlight(Port* port, Operation* op);

// Queues a finished operation or a posted packet, waking the dequeuer when
// it sleeps. port->lock held.
int QueueReadyLocked(Port* port, Operation* op);

// Pops the next packet of port->ready, keeping ready_hint true while packets
// remain; null when it is empty. port->lock held.
Operation* PopReadyLocked(Port* port);

// Frees an operation whose packet will never be dequeued; an accepted
// descriptor that nobody will receive is closed.
void Discard(Operation* op);

}  // namespace port_internal
}  // namespace kernel
}  // namespace quorvex

#endif  // QUORVEX_PLATFORM_PORT_POSIX_INTERNAL_H
