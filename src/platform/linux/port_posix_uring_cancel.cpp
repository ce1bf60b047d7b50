// The io_uring backend: cancelling the operations of a descriptor (ring
// entries by a cancel request of a thread that may submit, parked and
// handed-off operations at once), and shutting the port, which cancels and
// reaps everything before the ring is released.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/linux/port_posix_uring.h"

namespace quorvex {
namespace kernel {
namespace port_internal {

void UringPort::CancelWakeWatchLocked() {
    if (!wake_watch_armed) return;
    io_uring_sqe* sqe = NextSubmission();
    if (sqe == nullptr) return;
    io_uring_prep_cancel64(sqe, kWakeTag, 0);
    io_uring_sqe_set_data64(sqe, kCancelTag);
    SubmitLocked();
}

void UringPort::CancelLocked(FdEntry* entry, int fd) {
    if (entry->ring_watcher.load(std::memory_order_relaxed) == this) {
        epoll_ctl(readiness, EPOLL_CTL_DEL, fd, nullptr);
        entry->ring_watcher.store(nullptr, std::memory_order_relaxed);
    }
    entry->ring_readable.store(false, std::memory_order_relaxed);
    if (Operation* op = entry->ring_parked) {
        // In no kernel object: it ends here, and the dequeuing thread
        // queues it behind what it has reaped.
        UnparkLocked(entry, op);
        op->result = -ECANCELED;
        UnlinkInFlight(this, op);
        cancelled_parked.Push(op);
        cancelled_waiting.store(true, std::memory_order_release);
        if (dequeuer_sleeping) WakeLocked();
    }
    // Not yet in the ring: they end here too, in the order they were started.
    bool ended_here = false;
    for (Operation* op = handed_off.Front(); op != nullptr;) {
        Operation* next = op->queue_next;
        if (op->fd == fd) {
            handed_off.Remove(op);
            op->result = -ECANCELED;
            cancelled_parked.Push(op);
            ended_here = true;
        }
        op = next;
    }
    if (ended_here) {
        cancelled_waiting.store(true, std::memory_order_release);
        if (dequeuer_sleeping) WakeLocked();
    }
    if (MaySubmit()) {
        CancelInRingLocked(fd);
        return;
    }
    // The dequeuing thread submits the cancellations.
    bool wanted = false;
    for (Operation* op = in_flight; op != nullptr; op = op->next) {
        if (op->fd != fd || op->cancel_requested) continue;
        op->cancel_wanted = true;
        wanted = true;
    }
    if (!wanted) return;
    cancels_wanted = true;
    hand_offs_waiting.store(true, std::memory_order_release);
    if (!dequeuer_sleeping) return;
    dequeuer_sleeping = false;
    WakeLocked();
}

void UringPort::CancelInRingLocked(int fd_or_any) {
    bool requested = false;
    for (Operation* op = in_flight; op != nullptr; op = op->next) {
        if (op->cancel_requested) continue;
        if (fd_or_any == kCancelWanted ? !op->cancel_wanted : fd_or_any >= 0 && op->fd != fd_or_any) continue;
        io_uring_sqe* sqe = NextSubmission();
        if (sqe == nullptr) break;
        io_uring_prep_cancel64(sqe, uint64_t(uintptr_t(op)), 0);
        io_uring_sqe_set_data64(sqe, kCancelTag);
        op->cancel_requested = true;
        requested = true;
    }
    if (requested) SubmitLocked();
}

void UringPort::Shut() {
    OperationQueue unparked;
    {
        std::lock_guard<std::mutex> guard(lock);
        closed = true;
        refuses_new_operations = true;
        ForgetDequeuerLocked();
        // Parked reads are in no kernel object: they end here.
        for (Operation* op = in_flight; op != nullptr;) {
            Operation* next = op->next;
            if (op->waits_readiness) {
                UnparkLocked(op->entry, op);
                UnlinkInFlight(this, op);
                unparked.Push(op);
            }
            op = next;
        }
        while (Operation* op = cancelled_parked.Pop()) unparked.Push(op);
        while (Operation* op = handed_off.Pop()) {
            op->result = -ECANCELED;  // never accepted anything
            unparked.Push(op);
        }
        CancelInRingLocked(-1);
        CancelWakeWatchLocked();
    }
    while (Operation* op = unparked.Pop()) Discard(op);
    // Nobody submits any more: reap until the kernel holds no operation.
    // The wake watch (a read writes into this record) is reaped too.
    while (in_flight_count > 0 || wake_watch_armed) {
        io_uring_cqe* cqe = nullptr;
        if (io_uring_wait_cqe(&ring, &cqe) != 0 || cqe == nullptr) {
            std::lock_guard<std::mutex> guard(lock);
            CancelInRingLocked(-1);
            CancelWakeWatchLocked();
            continue;
        }
        Operation* op = OperationOf(cqe);
        if (op != nullptr) op->result = cqe->res;
        if (cqe->user_data == kWakeTag) WakeWatchReported(*cqe);
        io_uring_cqe_seen(&ring, cqe);
        if (op == nullptr) continue;
        UnlinkInFlight(this, op);
        NoteFinished(op);
        Discard(op);
    }
    if (Operation* op = continuations.Drop()) Discard(op);
    while (Operation* op = reaped.Pop()) Discard(op);
    if (readiness >= 0) close(readiness);
    io_uring_queue_exit(&ring);
    close(wake_event);
}

}  // namespace port_internal
}  // namespace kernel
}  // namespace quorvex
