// The epoll backend of the Linux completion port, for kernels that refuse
// io_uring (ENOSYS, EPERM, disabled by sysctl or seccomp, or lacking the
// features the io_uring backend relies on). Descriptors are watched
// edge-triggered and each operation runs non-blocking once its descriptor is
// ready; regular files, which epoll cannot watch, complete at submission.
// Finished operations wait in the port's ready queue; a poster ends the
// dequeuer's sleep with one eventfd write.
//
// Fairness. Operations that finish at submission join the ready queue at
// once, so busy descriptors can keep it from ever running empty. The queue
// is therefore served in rounds: a round is what the queue held when the
// dequeuer last looked at epoll (at least kLeastRound dequeues), and once a
// round has been served the dequeuer looks again, without waiting, before it
// hands out the next packet. A descriptor that becomes ready is thus seen
// within one round and its operation runs behind at most the packets then
// queued: a bounded number of dequeues, whatever the other descriptors do.
//
// Continuations. An operation that the dequeuing thread starts and that
// finishes at once is its continuation, handed out before the ready queue
// under the policy of port_posix_continuations.h; a posted packet waits
// before it when one is next in the ready queue.
//
// Reads that would fail. On TCP a read that brings less than it asked for
// has emptied the receive queue (up to urgent data), and every later arrival
// is a new edge; the next read on the descriptor then waits for epoll
// instead of making a system call that is sure to answer EAGAIN. Urgent
// data, the end of the stream and errors stay readable without a new edge,
// so once epoll has reported one of them (EPOLLPRI, EPOLLRDHUP, EPOLLHUP,
// EPOLLERR) the descriptor's reads are always tried. Other kinds of descriptor (datagrams, Unix sockets
// passing descriptors or credentials) may leave data behind a short read and
// are always tried.
//
// Sleeps. A finite sleep is ended by the port's sleep alarm, a timerfd in the
// epoll set (see SleepAlarm), rather than by epoll_wait's own limit, which
// would set a kernel timer for every sleep.
//
// Looks. A dequeue that only looks (a zero limit) and finds nothing queued
// asks epoll, except right behind another look: of two such dequeues in a
// row after a look at epoll, the first answers at once that nothing is
// there. A loop looks once per pass before it sleeps, and the sleep looks
// again straight away, so a ping-pong connection spares one epoll_wait per
// message; what became ready meanwhile is found one dequeue later at most.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/linux/port_posix_backend.h"
#include "platform/linux/port_posix_continuations.h"
#include "platform/linux/port_posix_deadline.h"
#include "platform/linux/port_posix_fds.h"
#include "platform/linux/port_posix_operation.h"
#include "platform/linux/port_posix_syscalls.h"

namespace quorvex {
namespace kernel {
namespace port_internal {

namespace {

// epoll data of the port's own wake descriptor.
constexpr uint64_t kWakeData = ~uint64_t(0);
// epoll data of the sleep alarm.
constexpr uint64_t kAlarmData = ~uint64_t(0) - 1;
// The fewest dequeues between two looks at epoll while packets are queued,
// so that a short queue does not cost a system call per packet.
constexpr size_t kLeastRound = 16;

class EpollPort final : public Port {
public:
    EpollPort() : Port(PortBackend::kEpoll) {}

    int Open() override;
    int Watch(int fd, FileKind kind, bool* runs_at_submission) override;
    void Unwatch(int fd) override { epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr); }
    int Submit(FdEntry* entry, bool runs_at_submission, Operation* op) override;
    Operation* Dequeue(const Deadline& deadline, int* error) override;
    void CancelLocked(FdEntry* entry, int fd) override;
    void Shut() override;
    int WakeLocked() override;


private:
    // Runs the waiting operations of one direction in order until one would
    // block, and returns how many finished. lock held; the dequeuing thread
    // is the caller.
    size_t RunWaitingLocked(FdEntry* entry, OperationQueue* waiting);
    // Handles one event of epoll_wait; returns how many operations finished.
    size_t HandleReadinessLocked(const epoll_event& event);
    // Sets the sleep alarm for end (monotonic nanoseconds); false when the
    // kernel refuses.
    bool SetAlarm(int64_t end);
    // Runs op once (Attempt) and notes whether a read has drained entry's
    // descriptor. True when op finished. lock held.
    bool AttemptLocked(FdEntry* entry, Operation* op);
    // Queues the packet of a finished operation, counting it for its
    // descriptor; wakes a sleeping dequeuer when wake is set. lock held.
    int FinishedLocked(Operation* op, bool wake);
    // Pops the head of the ready queue (null when empty). lock held.
    Operation* PopReadyCountedLocked();
    // The continuation or the head of the ready queue; null when both are
    // empty. lock held.
    Operation* NextPacketLocked();

    // Fixed after creation.
    int epoll_fd = -1;
    int wake_fd = -1;
    int alarm_fd = -1;  // -1 when the kernel gave none: sleeps are timed
    // The dequeuing thread only (its state changes under lock when epoll
    // reports it, which orders it for a later dequeuing thread).
    SleepAlarm alarm;
    // ---- guarded by lock ----
    size_t round_left = 0;  // dequeues left before the next look at epoll
    // The operation that the dequeuing thread started and that finished at
    // once, whose packet goes out before the ready queue (see Dequeue), and
    // the count of the operation packets in ready by descriptor.
    ContinuationQueue continuations;
    // A dequeue that only looks has answered without asking epoll since
    // the last look at it (see Looks above).
    bool look_spared = false;
};

int EpollPort::Open() {
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) return errno;
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        int error = errno;
        close(epoll_fd);
        return error;
    }
    // Edge-triggered: every write is an edge of its own, reported by the
    // next epoll_wait, so that the counter is never read (it only grows, by
    // one per wake-up; 2^64 of them are out of reach) and a wake-up costs
    // the dequeuer no read.
    epoll_event event;
    memset(&event, 0, sizeof event);
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = kWakeData;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &event) != 0) {
        int error = errno;
        close(wake_fd);
        close(epoll_fd);
        return error;
    }
    // Without an alarm the port still works, with timed sleeps.
    alarm_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    event.events = EPOLLIN | EPOLLET;  // each expiry is an edge: nothing to read
    event.data.u64 = kAlarmData;
    if (alarm_fd >= 0 && epoll_ctl(epoll_fd, EPOLL_CTL_ADD, alarm_fd, &event) != 0) {
        close(alarm_fd);
        alarm_fd = -1;
    }
    if (alarm_fd < 0) alarm.Disable();
    return 0;
}

bool EpollPort::SetAlarm(int64_t end) {
    itimerspec when;
    memset(&when, 0, sizeof when);
    when.it_value.tv_sec = time_t(end / 1000000000);
    when.it_value.tv_nsec = long(end % 1000000000);
    return timerfd_settime(alarm_fd, TFD_TIMER_ABSTIME, &when, nullptr) == 0;
}

int EpollPort::WakeLocked() {
    uint64_t one = 1;
    if (write(wake_fd, &one, sizeof one) == ssize_t(sizeof one)) return 0;
    if (errno != EAGAIN) return errno;
    // A full counter takes no write, and without a write there is no edge:
    // emptied, it takes this one.
    uint64_t count;
    if (read(wake_fd, &count, sizeof count) < 0 && errno != EAGAIN) return errno;
    if (write(wake_fd, &one, sizeof one) < 0) return errno;
    return 0;
}

int EpollPort::Watch(int fd, FileKind kind, bool* runs_at_submission) {
    *runs_at_submission = kind == FileKind::kRegular;
    if (*runs_at_submission) return 0;
    // Short reads tell that a TCP socket is drained (see above).
    const bool tcp = kind == FileKind::kSocket && IsTcpSocket(fd);
    epoll_event event;
    memset(&event, 0, sizeof event);
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET | (tcp ? uint32_t(EPOLLPRI) : 0u);
    event.data.u64 = uint64_t(fd);
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0) {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        Chunk* chunk = nullptr;
        if (FdEntry* entry = Entry(fd, &chunk, false)) {
            std::lock_guard<std::mutex> guard(lock);
            entry->short_read_drains = tcp;
            entry->read_drained = false;
        }
        return 0;
    }
    if (errno == EPERM) {  // a descriptor epoll refuses: it completes at submission
        *runs_at_submission = true;
        return 0;
    }
    return errno == EEXIST ? EINVAL : errno;
}

// Runs op once without blocking (unless its descriptor cannot be watched).
// File positions are 64-bit on every build (pread64/pwrite64), so that a
// 32-bit build never moves a transfer to a truncated offset.
// Returns true when it finished, with op->result set; false when it must
// wait for readiness.
bool Attempt(Operation* op) {
    for (;;) {
        ssize_t done = -1;
        switch (op->kind) {
        case IoKind::kRead:
            if (op->file_kind == FileKind::kSocket) done = ReceiveFromSocket(op->fd, op->buffer, op->length, 0);
            else if (op->file_kind == FileKind::kRegular) done = pread64(op->fd, op->buffer, op->length, op->offset);
            else done = read(op->fd, op->buffer, op->length);
            break;
        case IoKind::kWrite:
            if (op->file_kind == FileKind::kSocket) done = SendToSocket(op->fd, op->buffer, op->length, MSG_NOSIGNAL);
            else if (op->file_kind == FileKind::kRegular) done = pwrite64(op->fd, op->buffer, op->length, op->offset);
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

bool EpollPort::AttemptLocked(FdEntry* entry, Operation* op) {
    const bool finished = Attempt(op);
    if (op->kind == IoKind::kRead && entry->short_read_drains) {
        entry->read_drained = !finished || CameShort(op->result, op->length);
    }
    return finished;
}

int EpollPort::FinishedLocked(Operation* op, bool wake) {
    continuations.Queued(op->fd);
    if (!wake) {
        ready.Push(op);
        ready_hint.store(true, std::memory_order_release);
        return 0;
    }
    return QueueReadyLocked(this, op);
}

Operation* EpollPort::PopReadyCountedLocked() {
    Operation* op = PopReadyLocked(this);
    if (op == nullptr) return nullptr;
    continuations.Left(op, !op->posted);
    return op;
}

size_t EpollPort::RunWaitingLocked(FdEntry* entry, OperationQueue* waiting) {
    size_t finished = 0;
    while (Operation* op = waiting->Front()) {
        if (op->kind == IoKind::kRead && entry->read_drained) break;
        if (!AttemptLocked(entry, op)) break;
        waiting->Pop();
        UnlinkInFlight(this, op);
        FinishedLocked(op, false);
        ++finished;
    }
    return finished;
}

size_t EpollPort::HandleReadinessLocked(const epoll_event& event) {
    if (event.data.u64 == kAlarmData) {
        alarm.Reported(true);
        return 0;
    }
    if (event.data.u64 == kWakeData) return 0;  // the edge is the message (see Open)
    int fd = int(event.data.u64);
    Chunk* chunk = nullptr;
    FdEntry* entry = Entry(fd, &chunk, false);
    if (entry == nullptr) return 0;
    {
        // A stale event for a descriptor that has since moved on is ignored.
        std::lock_guard<std::mutex> guard(chunk->lock);
        if (entry->port != this) return 0;
    }
    size_t finished = 0;
    if (event.events & kShortReadsProveNothing) entry->short_read_drains = false;
    if (event.events & (EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) {
        entry->read_drained = false;
        finished += RunWaitingLocked(entry, &entry->readers);
    }
    if (event.events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) finished += RunWaitingLocked(entry, &entry->writers);
    return finished;
}

int EpollPort::Submit(FdEntry* entry, bool runs_at_submission, Operation* op) {
    if (runs_at_submission) {
        // Regular files and descriptors epoll refuses: the call completes now
        // (it may block the caller, as reading a regular file does).
        {
            std::lock_guard<std::mutex> guard(lock);
            if (refuses_new_operations) return ESHUTDOWN;
        }
        Attempt(op);
        std::lock_guard<std::mutex> guard(lock);
        if (closed) {
            Discard(op);
            return 0;  // it took effect; its packet went with the port
        }
        FinishedLocked(op, true);
        return 0;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (refuses_new_operations) return ESHUTDOWN;
    bool reads = op->kind == IoKind::kRead || op->kind == IoKind::kAccept;
    OperationQueue* waiting = reads ? &entry->readers : &entry->writers;
    // Behind a waiting operation a new one waits too, so that operations of
    // one direction finish in the order they were started. A read on a
    // drained descriptor waits for epoll without an attempt that would fail.
    bool try_now = waiting->Empty() && !(op->kind == IoKind::kRead && entry->read_drained);
    if (try_now && AttemptLocked(entry, op)) {
        // The operation has taken effect, so its packet stays queued even if
        // the wake-up cannot be sent; the next dequeue finds it. Started by
        // the dequeuing thread, it is that thread's continuation, unless an
        // earlier packet of its descriptor waits (packets of a descriptor
        // leave in the order they finished).
        if (OnDequeuer() && continuations.Offer(op)) return 0;
        FinishedLocked(op, true);
        return 0;
    }
    waiting->Push(op);
    LinkInFlight(this, op);
    return 0;
}

Operation* EpollPort::NextPacketLocked() {
    Operation* behind;
    bool chain_ended;
    Operation* op = continuations.Take([this] { return !ready.Empty() && ready.Front()->posted; }, &behind,
                                       &chain_ended);
    if (op != nullptr) return op;
    if (behind != nullptr) FinishedLocked(behind, false);  // its turn is over: behind the others
    return PopReadyCountedLocked();
}

Operation* EpollPort::Dequeue(const Deadline& deadline, int* error) {
    bool looked = false;
    for (;;) {
        int timeout = 0;  // the round is over: look without waiting
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!looked) NoteDequeuerLocked();
            if (round_left > 0) {
                if (Operation* op = NextPacketLocked()) {
                    --round_left;
                    return op;
                }
            }
            if (ready.Empty() && !continuations.Holds()) {
                if (looked && deadline.Expired()) return nullptr;
                if (deadline.OnlyLooks() && !look_spared) {
                    look_spared = true;
                    return nullptr;
                }
                timeout = deadline.RemainingMilliseconds();
            }
            dequeuer_sleeping = timeout != 0;
        }
        looked = true;
        if (timeout > 0 && alarm.Covers(deadline, [this](int64_t end) { return SetAlarm(end); })) timeout = -1;
        epoll_event events[64];
        // A timed sleep ends to the nanosecond: a dequeue until a deadline
        // in microseconds must not sleep to the next whole millisecond.
        int count = timeout > 0 ? EpollWaitNanoseconds(epoll_fd, events, 64, deadline.RemainingNanoseconds())
                                : EpollWait(epoll_fd, events, 64, timeout);
        int wait_error = count < 0 ? errno : 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            dequeuer_sleeping = false;
            look_spared = false;
            size_t fresh = 0;
            for (int i = 0; i < count; ++i) fresh += HandleReadinessLocked(events[i]);
            const size_t queued = ready.Size() + (continuations.Holds() ? 1 : 0);
            round_left = queued > kLeastRound ? queued : kLeastRound;
            // What has just become ready waits for no continuation.
            if (fresh != 0) continuations.Fresh(ready.Back());
            if (Operation* op = NextPacketLocked()) {
                --round_left;
                return op;
            }
        }
        if (wait_error != 0 && wait_error != EINTR) {
            *error = wait_error;
            return nullptr;
        }
    }
}

void EpollPort::CancelLocked(FdEntry* entry, int fd) {
    for (OperationQueue* waiting : {&entry->readers, &entry->writers}) {
        while (Operation* op = waiting->Pop()) {
            UnlinkInFlight(this, op);
            op->result = -ECANCELED;
            FinishedLocked(op, true);
        }
    }
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

void EpollPort::Shut() {
    std::lock_guard<std::mutex> guard(lock);
    closed = true;
    refuses_new_operations = true;
    // Nothing runs in the kernel: forget the waiting operations, and empty
    // the wait lists of their descriptors (all of them belong to this port).
    while (Operation* op = in_flight) {
        Chunk* chunk = nullptr;
        if (FdEntry* entry = Entry(op->fd, &chunk, false)) {
            while (entry->readers.Pop() != nullptr) {
            }
            while (entry->writers.Pop() != nullptr) {
            }
        }
        UnlinkInFlight(this, op);
        Discard(op);
    }
    if (Operation* op = continuations.Drop()) Discard(op);
    close(wake_fd);
    if (alarm_fd >= 0) close(alarm_fd);
    close(epoll_fd);
}

}  // namespace

Port* AllocateEpollPort() { return new (std::nothrow) EpollPort; }

}  // namespace port_internal
}  // namespace kernel
}  // namespace quorvex
