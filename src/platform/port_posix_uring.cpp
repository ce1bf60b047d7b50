// The io_uring backend of the Linux completion port: operations run in the
// kernel and complete into the port's own ring; a dequeue with a time limit
// sleeps in io_uring_enter, and a poster ends that sleep with one NOP
// submission. Any thread submits under the port lock; only the dequeuing
// thread reaps.
#include <liburing.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/port_posix_internal.h"

namespace quorvex {
namespace kernel {
namespace port_internal {

namespace {

// user_data of the ring entries that are not operations.
constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kCancelTag = 2;

class UringPort final : public Port {
public:
    UringPort() : Port(PortBackend::kIoUring) {}

    int Open() override;
    int Watch(int, FileKind, bool* runs_at_submission) override {
        *runs_at_submission = false;
        return 0;
    }
    void Unwatch(int) override {}
    int Submit(FdEntry* entry, bool runs_at_submission, Operation* op) override;
    Operation* Dequeue(const Deadline& deadline, int* error) override;
    void CancelLocked(FdEntry*, int fd) override { CancelInRingLocked(fd); }
    void Shut() override;
    int WakeLocked() override;

private:
    io_uring_sqe* NextSubmission();
    // Requests the cancellation of the operations of fd, or of all when fd
    // is negative, that have none requested yet. lock held.
    void CancelInRingLocked(int fd_or_any);
    Operation* Consume(io_uring_cqe* cqe);
    Operation* Reap();
    int Wait(const Deadline& deadline);

    io_uring ring;  // its submission side is guarded by lock
};

int UringPort::Open() {
    io_uring_params params;
    memset(&params, 0, sizeof params);
    params.flags = IORING_SETUP_CQSIZE;
    params.cq_entries = 4096;
    int result = io_uring_queue_init_params(256, &ring, &params);
    if (result < 0) return -result;
    // Waits with a time limit must not consume submission entries (other
    // threads submit concurrently), and completions must never be dropped.
    const unsigned required = IORING_FEAT_EXT_ARG | IORING_FEAT_NODROP;
    if ((params.features & required) != required) {
        io_uring_queue_exit(&ring);
        return ENOSYS;
    }
    return 0;
}

io_uring_sqe* UringPort::NextSubmission() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    if (sqe == nullptr) {
        io_uring_submit(&ring);
        sqe = io_uring_get_sqe(&ring);
    }
    return sqe;
}

int UringPort::WakeLocked() {
    io_uring_sqe* sqe = NextSubmission();
    if (sqe == nullptr) return EAGAIN;
    io_uring_prep_nop(sqe);
    io_uring_sqe_set_data64(sqe, kWakeTag);
    int submitted = io_uring_submit(&ring);
    return submitted < 0 ? -submitted : 0;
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

int UringPort::Submit(FdEntry*, bool, Operation* op) {
    std::lock_guard<std::mutex> guard(lock);
    if (refuses_new_operations) return ESHUTDOWN;
    io_uring_sqe* sqe = NextSubmission();
    if (sqe == nullptr) return EAGAIN;
    PrepareSubmission(sqe, op);
    LinkInFlight(this, op);
    // The entry is in the ring from here on: a refused io_uring_enter leaves
    // it to the next submission, so the operation counts as started.
    io_uring_submit(&ring);
    return 0;
}

// Marks the completion entry seen; the operation it finished, with its
// result, or null for a wake-up or cancel request.
Operation* UringPort::Consume(io_uring_cqe* cqe) {
    const uint64_t data = cqe->user_data;
    const int32_t result = cqe->res;
    io_uring_cqe_seen(&ring, cqe);
    if (data == kWakeTag || data == kCancelTag) return nullptr;
    Operation* op = reinterpret_cast<Operation*>(uintptr_t(data));
    op->result = result;
    return op;
}

// Takes the next finished operation out of the ring; null when it holds none.
Operation* UringPort::Reap() {
    io_uring_cqe* cqe = nullptr;
    while (io_uring_peek_cqe(&ring, &cqe) == 0 && cqe != nullptr) {
        Operation* op = Consume(cqe);
        if (op == nullptr) continue;
        std::lock_guard<std::mutex> guard(lock);
        UnlinkInFlight(this, op);
        return op;
    }
    return nullptr;
}

// Sleeps until the ring holds a completion or the deadline passes. Returns
// 0, or the errno of an unexpected failure.
int UringPort::Wait(const Deadline& deadline) {
    long result;
    if (deadline.Infinite()) {
        result = syscall(__NR_io_uring_enter, ring.ring_fd, 0, 1, IORING_ENTER_GETEVENTS, nullptr, 0);
    } else {
        int64_t left = deadline.RemainingNanoseconds();
        __kernel_timespec timeout;
        timeout.tv_sec = left / 1000000000;
        timeout.tv_nsec = left % 1000000000;
        io_uring_getevents_arg argument;
        memset(&argument, 0, sizeof argument);
        argument.ts = uint64_t(uintptr_t(&timeout));
        result = syscall(__NR_io_uring_enter, ring.ring_fd, 0, 1,
                         IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &argument, sizeof argument);
    }
    if (result < 0 && errno != ETIME && errno != EINTR && errno != EAGAIN && errno != EBUSY) return errno;
    return 0;
}

Operation* UringPort::Dequeue(const Deadline& deadline, int* error) {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!ready.Empty()) return ready.Pop();
        }
        if (Operation* op = Reap()) return op;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!ready.Empty()) return ready.Pop();
            if (deadline.Expired()) return nullptr;
            dequeuer_sleeping = true;
        }
        *error = Wait(deadline);
        {
            std::lock_guard<std::mutex> guard(lock);
            dequeuer_sleeping = false;
        }
        if (*error != 0) return nullptr;
    }
}

void UringPort::CancelInRingLocked(int fd_or_any) {
    bool requested = false;
    for (Operation* op = in_flight; op != nullptr; op = op->next) {
        if (op->cancel_requested || (fd_or_any >= 0 && op->fd != fd_or_any)) continue;
        io_uring_sqe* sqe = NextSubmission();
        if (sqe == nullptr) break;
        io_uring_prep_cancel64(sqe, uint64_t(uintptr_t(op)), 0);
        io_uring_sqe_set_data64(sqe, kCancelTag);
        op->cancel_requested = true;
        requested = true;
    }
    if (requested) io_uring_submit(&ring);
}

void UringPort::Shut() {
    {
        std::lock_guard<std::mutex> guard(lock);
        closed = true;
        refuses_new_operations = true;
        CancelInRingLocked(-1);
    }
    // Nobody submits any more: reap until the kernel holds no operation.
    while (in_flight_count > 0) {
        io_uring_cqe* cqe = nullptr;
        if (io_uring_wait_cqe(&ring, &cqe) != 0 || cqe == nullptr) {
            std::lock_guard<std::mutex> guard(lock);
            CancelInRingLocked(-1);
            continue;
        }
        if (Operation* op = Consume(cqe)) {
            UnlinkInFlight(this, op);
            Discard(op);
        }
    }
    io_uring_queue_exit(&ring);
}

}  // namespace

Port* AllocateUringPort() { return new (std::nothrow) UringPort; }

}  // namespace port_internal
}  // namespace kernel
}  // namespace quorvex
