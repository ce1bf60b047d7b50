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
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/port_posix_internal.h"

namespace quorvex {
namespace kernel {
namespace port_internal {

namespace {

// epoll data of the port's own wake descriptor.
constexpr uint64_t kWakeData = ~uint64_t(0);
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
    // block. lock held; the dequeuing thread is the caller.
    void RunWaitingLocked(OperationQueue* waiting);
    void HandleReadinessLocked(const epoll_event& event);

    // Fixed after creation.
    int epoll_fd = -1;
    int wake_fd = -1;
    // ---- guarded by lock ----
    size_t round_left = 0;  // dequeues left before the next look at epoll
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
    epoll_event event;
    memset(&event, 0, sizeof event);
    event.events = EPOLLIN;
    event.data.u64 = kWakeData;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &event) != 0) {
        int error = errno;
        close(wake_fd);
        close(epoll_fd);
        return error;
    }
    return 0;
}

int EpollPort::WakeLocked() {
    uint64_t one = 1;
    // A full counter already means a pending wake-up.
    if (write(wake_fd, &one, sizeof one) < 0 && errno != EAGAIN) return errno;
    return 0;
}

int EpollPort::Watch(int fd, FileKind kind, bool* runs_at_submission) {
    *runs_at_submission = kind == FileKind::kRegular;
    if (*runs_at_submission) return 0;
    epoll_event event;
    memset(&event, 0, sizeof event);
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.u64 = uint64_t(fd);
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0) {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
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
            if (op->file_kind == FileKind::kSocket) done = recv(op->fd, op->buffer, op->length, 0);
            else if (op->file_kind == FileKind::kRegular) done = pread64(op->fd, op->buffer, op->length, op->offset);
            else done = read(op->fd, op->buffer, op->length);
            break;
        case IoKind::kWrite:
            if (op->file_kind == FileKind::kSocket) done = send(op->fd, op->buffer, op->length, MSG_NOSIGNAL);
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

void EpollPort::RunWaitingLocked(OperationQueue* waiting) {
    while (Operation* op = waiting->Front()) {
        if (!Attempt(op)) return;
        waiting->Pop();
        UnlinkInFlight(this, op);
        ready.Push(op);
    }
}

void EpollPort::HandleReadinessLocked(const epoll_event& event) {
    if (event.data.u64 == kWakeData) {
        uint64_t count;
        while (read(wake_fd, &count, sizeof count) > 0) {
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
        if (entry->port != this) return;
    }
    if (event.events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) RunWaitingLocked(&entry->readers);
    if (event.events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) RunWaitingLocked(&entry->writers);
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
        QueueReadyLocked(this, op);
        return 0;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (refuses_new_operations) return ESHUTDOWN;
    bool reads = op->kind == IoKind::kRead || op->kind == IoKind::kAccept;
    OperationQueue* waiting = reads ? &entry->readers : &entry->writers;
    // Behind a waiting operation a new one waits too, so that operations of
    // one direction finish in the order they were started.
    if (waiting->Empty() && Attempt(op)) {
        // The operation has taken effect, so its packet stays queued even if
        // the wake-up cannot be sent; the next dequeue finds it.
        QueueReadyLocked(this, op);
        return 0;
    }
    waiting->Push(op);
    LinkInFlight(this, op);
    return 0;
}

Operation* EpollPort::Dequeue(const Deadline& deadline, int* error) {
    bool looked = false;
    for (;;) {
        int timeout = 0;  // the round is over: look without waiting
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!ready.Empty() && round_left > 0) {
                --round_left;
                return ready.Pop();
            }
            if (ready.Empty()) {
                if (looked && deadline.Expired()) return nullptr;
                timeout = deadline.RemainingMilliseconds();
            }
            dequeuer_sleeping = timeout != 0;
        }
        looked = true;
        epoll_event events[64];
        int count = epoll_wait(epoll_fd, events, 64, timeout);
        int wait_error = count < 0 ? errno : 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            dequeuer_sleeping = false;
            for (int i = 0; i < count; ++i) HandleReadinessLocked(events[i]);
            round_left = ready.Size() > kLeastRound ? ready.Size() : kLeastRound;
            if (!ready.Empty()) {
                --round_left;
                return ready.Pop();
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
            QueueReadyLocked(this, op);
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
    close(wake_fd);
    close(epoll_fd);
}

}  // namespace

Port* AllocateEpollPort() { return new (std::nothrow) EpollPort; }

}  // namespace port_internal
}  // namespace kernel
}  // namespace quorvex
