// The io_uring backend: the readiness set, where socket reads of the
// dequeuing thread wait for data instead of in the ring.
//
// Socket reads of the dequeuing thread. A socket read that the dequeuing
// thread starts while no other read of that socket is in the ring or parked
// is tried at once with a non-blocking recv(2), unless the last read of the
// socket came short (on TCP it then emptied the socket) and the readiness
// set has reported nothing since; a read that finds nothing, or is not
// tried, waits in the port's readiness set, an epoll set watching each such
// socket edge-triggered and the ring's own descriptor, instead of in the
// ring: the thread then sleeps in epoll_wait, and a read that becomes ready
// is done with recv(2). Waking a thread through the ring (a poll entry,
// then task work that runs the receive) costs more than epoll's wake-up,
// and a read that the ring tries at submission costs as much as the
// recv(2) but reaches its handler only after a round trip through the
// completion ring: at hundreds of connections the ring's way costs about
// twice the CPU per echo, and even sockets that became ready together are
// served faster one recv(2) each than by one submission of their reads.
// One read per socket waits there; the ring takes the others. While reads
// wait there, every kLooksBetweenReadiness-th look at the ring also looks
// at the set, so that a thread kept busy by other completions does not keep
// them waiting; a dequeue that only looks therefore finds such a read's data
// within that many looks, or at the next sleep. When the set cannot be made
// or the socket cannot join it, the read goes into the ring. A parked read
// is in no kernel object: cancelling it, or closing the port, ends it at
// once.
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/linux/port_posix_syscalls.h"
#include "platform/linux/port_posix_uring.h"

namespace quorvex {
namespace kernel {
namespace port_internal {

namespace {

// Events taken from the readiness set at a time.
constexpr int kReadinessBatch = 64;

}  // namespace

ssize_t ReceiveNow(FdEntry* entry, Operation* op) {
    ssize_t received;
    do {
        received = ReceiveFromSocket(op->fd, op->buffer, op->length, MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    if (received < 0 && errno == EWOULDBLOCK) errno = EAGAIN;
    // What the readiness set reports is taken only by a read that empties
    // the socket: failing for want of data, or a short read of TCP within
    // the cap on one transfer. Anything else may leave data that no new
    // edge will announce.
    const bool drained = (received < 0 && errno == EAGAIN) ||
                         (entry->ring_short_read_drains.load(std::memory_order_relaxed) &&
                          CameShort(received, op->length));
    if (drained) entry->ring_readable.store(false, std::memory_order_relaxed);
    return received;
}

bool UringPort::ParkLocked(FdEntry* entry, Operation* op) {
    if (entry->ring_parked != nullptr) return false;
    if (entry->ring_watcher.load(std::memory_order_relaxed) != this) {
        const bool tcp = IsTcpSocket(op->fd);
        // Urgent data and the peer's shutdown are asked for too: after them
        // a short read proves nothing.
        epoll_event event{};
        event.events = EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLET;
        event.data.ptr = entry;
        if (epoll_ctl(readiness, EPOLL_CTL_ADD, op->fd, &event) != 0 &&
            (errno != EEXIST || epoll_ctl(readiness, EPOLL_CTL_MOD, op->fd, &event) != 0)) {
            return false;
        }
        entry->ring_watcher.store(this, std::memory_order_relaxed);
        entry->ring_short_read_drains.store(tcp, std::memory_order_relaxed);
        // Joining the set reports data that is there already.
        entry->ring_readable.store(false, std::memory_order_relaxed);
    }
    op->entry = entry;
    op->waits_readiness = true;
    entry->ring_parked = op;
    entry->ring_reads.fetch_add(1, std::memory_order_relaxed);
    parked.store(parked.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    LinkInFlight(this, op);
    return true;
}

void UringPort::UnparkLocked(FdEntry* entry, Operation* op) {
    entry->ring_parked = nullptr;
    entry->ring_reads.fetch_sub(1, std::memory_order_relaxed);
    op->waits_readiness = false;
    parked.store(parked.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

void UringPort::ServeReadyLocked(FdEntry* entry, uint32_t events) {
    if (events & kShortReadsProveNothing) entry->ring_short_read_drains.store(false, std::memory_order_relaxed);
    entry->ring_readable.store(true, std::memory_order_relaxed);
    Operation* op = entry->ring_parked;
    if (op == nullptr) return;
    const ssize_t received = ReceiveNow(entry, op);
    if (received < 0 && errno == EAGAIN) return;  // it waits for the next edge
    UnparkLocked(entry, op);
    op->result = received >= 0 ? int64_t(received) : -int64_t(errno);
    UnlinkInFlight(this, op);
    NoteRead(entry, op);
    PushFinished(op);
}

int UringPort::LookAtReadiness(int64_t timeout_ns) {
    looks_without_readiness = 0;
    epoll_event events[kReadinessBatch];
    const int count = timeout_ns > 0 ? EpollWaitNanoseconds(readiness, events, kReadinessBatch, timeout_ns)
                                     : EpollWait(readiness, events, kReadinessBatch, timeout_ns < 0 ? -1 : 0);
    if (count <= 0) return count < 0 ? -errno : 0;
    int sockets = 0;
    for (int i = 0; i < count; ++i) sockets += events[i].data.ptr != nullptr;
    if (sockets == 0) return count;  // the ring's descriptor: Reap looks at the ring
    const size_t before = reaped.Size();
    {
        std::lock_guard<std::mutex> guard(lock);
        for (int i = 0; i < count; ++i) {
            if (events[i].data.ptr != nullptr) ServeReadyLocked(static_cast<FdEntry*>(events[i].data.ptr), events[i].events);
        }
    }
    if (reaped.Size() != before) continuations.Fresh(reaped.Back());
    return count;
}

int UringPort::WaitForReadiness(const Deadline& deadline, bool untimed, unsigned to_submit) {
    if (to_submit != 0 && syscall(__NR_io_uring_enter, ring.ring_fd, to_submit, 0, 0, nullptr, 0) < 0 &&
        errno != EINTR) {
        KeepRefused();
    }
    const int result = LookAtReadiness(untimed ? -1 : deadline.RemainingNanoseconds());
    return result < 0 && result != -EINTR ? -result : 0;
}

void UringPort::TakeCancelledParked() {
    if (!cancelled_waiting.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> guard(lock);
    cancelled_waiting.store(false, std::memory_order_relaxed);
    bool any = false;
    while (Operation* op = cancelled_parked.Pop()) {
        PushFinished(op);
        any = true;
    }
    if (any) continuations.Fresh(reaped.Back());
}

}  // namespace port_internal
}  // namespace kernel
}  // namespace quorvex
