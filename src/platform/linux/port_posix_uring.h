// The io_uring backend of the Linux completion port: the UringPort record
// and what its files share. Operations run in the kernel and complete into
// the port's own ring; only the dequeuing thread submits and reaps.
//   port_posix_uring.cpp            the ring: opening, submitting, reaping,
//                                   sleeping, the dequeue
//   port_posix_uring_handoff.cpp    operations other threads start, handed to
//                                   the dequeuing thread
//   port_posix_uring_atonce.cpp     operations the dequeuing thread finishes at
//                                   once, and their continuations
//   port_posix_uring_readiness.cpp  the readiness set of parked socket reads
//   port_posix_uring_cancel.cpp     cancellation, and shutting the port
#ifndef QUORVEX_PLATFORM_PORT_POSIX_URING_H
#define QUORVEX_PLATFORM_PORT_POSIX_URING_H

#include <liburing.h>

#include <atomic>
#include <cstdint>

#include "platform/linux/port_posix_backend.h"
#include "platform/linux/port_posix_continuations.h"
#include "platform/linux/port_posix_deadline.h"
#include "platform/linux/port_posix_fds.h"
#include "platform/linux/port_posix_operation.h"

namespace quorvex {
namespace kernel {
namespace port_internal {

// user_data of the ring entries that are not operations.
constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kCancelTag = 2;
constexpr uint64_t kAlarmTag = 3;

// CancelInRingLocked's selection of the operations that other threads
// asked to cancel.
constexpr int kCancelWanted = -2;

// Prepares the ring entry of op; wait_first: a socket read or write waits
// for data or room before it tries.
void PrepareSubmission(io_uring_sqe* sqe, Operation* op, bool wait_first);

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
    void CancelLocked(FdEntry* entry, int fd) override;
    void Shut() override;
    int WakeLocked() override;
    void SubmitHeldLocked() override;
    bool HoldsSubmissions() const override { return held.load(std::memory_order_relaxed) != 0; }
    // Watches the wake descriptor with a read, as on a kernel without
    // multishot polls (for tests of that path). Before the first dequeue.
    void WatchWakeWithRead() { wake_polls = false; }

private:
    io_uring_sqe* NextSubmission();
    // Requests the cancellation of the operations of fd, of all when fd is
    // -1, or of those marked cancel_wanted for kCancelWanted, that have none
    // requested yet. lock held, on the thread that may submit.
    void CancelInRingLocked(int fd_or_any);
    // True when the calling thread may hand the ring its entries: the
    // dequeuing thread, or any while no dequeuer is known.
    bool MaySubmit() const {
        return OnDequeuer() || dequeuer.load(std::memory_order_relaxed) == nullptr;
    }
    // Queues op, started by a thread other than the dequeuer, for the
    // dequeuing thread to submit, waking it when it sleeps. lock held.
    void HandOffLocked(FdEntry* entry, Operation* op, bool wait_first);
    // Puts the handed-off operations and the cancellations asked for into
    // the submission ring, held. lock held, on a thread that MaySubmit.
    void TakeHandOffsLocked();
    // Takes the hand-offs waiting and submits them with what is held, so
    // that they run before what the calling thread starts next. Unlocked,
    // on a thread that MaySubmit.
    void SubmitHandOffs();
    // Puts the watch of the wake eventfd into the submission ring, held,
    // unless it is there; false when the ring has no room. lock held,
    // dequeuing thread.
    bool ArmWakeWatchLocked();
    // Takes the completion of the wake watch (user data kWakeTag): notes
    // whether the watch is still in the ring, and falls back to the read
    // when the kernel refuses the multishot poll. Dequeuing thread, or Shut.
    void WakeWatchReported(const io_uring_cqe& cqe);
    // Requests the cancellation of the wake watch when it is in the ring.
    // lock held, from Shut.
    void CancelWakeWatchLocked();
    // Submits everything in the submission ring. lock held.
    void SubmitLocked();
    // Makes the held submissions visible to the kernel without entering
    // it and returns how many entries the ring holds unsubmitted, for the
    // caller's next io_uring_enter outside the lock. lock held.
    unsigned PublishHeldLocked();
    // True when the kernel has completions for this thread to take, or
    // completion work that the next system call runs.
    bool CompletionsWaiting() const;
    // Moves the completions in the ring, then the parked reads that other
    // threads cancelled, to reaped. Dequeuing thread.
    void Reap();
    void ReapRing();
    // Reap, once the held submissions have left when completions wait
    // (theirs, when they finish at once, then come with these).
    void ReapBehindHeld();
    // Appends a finished operation to reaped, counting it. Dequeuing thread.
    void PushFinished(Operation* op);
    // Pops the head of reaped (null when empty). Dequeuing thread.
    Operation* PopReaped();
    // Hands out the continuation when its turn has come, or moves it behind
    // the reaped completions; null when none goes out. Dequeuing thread.
    Operation* NextContinuation();
    // True while a continuation is being handled and the next one would go
    // out next too. Dequeuing thread.
    bool InABurst() const { return continuations.InABurst(); }
    // Queues op, which this thread has just finished at once: as the
    // continuation, or behind what the ring has finished. Dequeuing thread.
    void FinishedAtOnce(Operation* op);
    // Updates the hints of the slot a ring operation was started on, once
    // the operation has finished.
    void NoteFinished(const Operation* op);
    // Sends op's bytes with a non-blocking send(2); when the socket took
    // some or failed otherwise than by being full, the finished op joins
    // reaped and the call returns true. Dequeuing thread.
    bool SendAtOnce(Operation* op);
    // Receives into op's buffer with a non-blocking recv(2); when data was
    // there (or the stream ended, or it failed otherwise than by being
    // empty) the finished op is queued and the call returns true.
    // Dequeuing thread.
    bool ReceiveAtOnce(FdEntry* entry, Operation* op);
    // Puts the sleep alarm for end into the submission ring, to leave with
    // the sleep; false when the ring has no room. lock held.
    bool SetAlarmLocked(int64_t end);
    // untimed: the wait has no limit (the alarm ends it in time).
    int Wait(const Deadline& deadline, bool untimed, unsigned to_submit);
    // The kernel refused the entries that a sleep's io_uring_enter was to
    // submit: they stay in the ring and leave with this thread's next
    // submission. Dequeuing thread.
    void KeepRefused();
    // Sleeps in the readiness set instead, after submitting to_submit
    // published entries, and serves what it reports. Dequeuing thread.
    int WaitForReadiness(const Deadline& deadline, bool untimed, unsigned to_submit);
    // Parks op, a socket read of the dequeuing thread, in the readiness
    // set; false when it must go into the ring. lock held.
    bool ParkLocked(FdEntry* entry, Operation* op);
    // Takes the parked op of entry out of the readiness set. lock held.
    void UnparkLocked(FdEntry* entry, Operation* op);
    // Looks at the readiness set, waiting up to timeout_ns nanoseconds (-1:
    // no limit, 0: only looks), and serves the sockets it reports. Returns
    // what epoll_wait returned. Dequeuing thread.
    int LookAtReadiness(int64_t timeout_ns);
    // The socket of entry has become ready: its parked read is done unless
    // the socket is empty again. lock held.
    void ServeReadyLocked(FdEntry* entry, uint32_t events);
    // Moves the parked reads that other threads cancelled behind the
    // completions reaped so far. Dequeuing thread.
    void TakeCancelledParked();

    io_uring ring;  // its submission side is guarded by lock
    // Submissions of the dequeuer in the ring and not yet submitted;
    // written under lock, read without it as a hint.
    std::atomic<unsigned> held{0};
    // Reaped operations not yet dequeued, in completion order. The
    // dequeuing thread only (and Shut, once it has gone).
    OperationQueue reaped;
    // Whether the kernel takes IORING_RECVSEND_POLL_FIRST. Set by Open.
    bool reads_may_wait_first = false;
    // ---- the dequeuing thread only (and Shut, once it has gone) ----
    // The operation this thread finished at once, which goes out before
    // reaped (see NextContinuation), and the count of reaped by descriptor.
    ContinuationQueue continuations;
    SleepAlarm alarm;
    // The end of the alarm in the ring: the kernel reads it when the entry
    // is submitted, which may be by another thread's submission.
    __kernel_timespec alarm_time{};
    // The readiness set; -1 when it could not be made (reads then wait in
    // the ring).
    int readiness = -1;
    unsigned looks_without_readiness = 0;  // the dequeuing thread only
    unsigned looks_while_held = 0;         // the dequeuing thread only
    // Reads parked in the readiness set; written under lock.
    std::atomic<size_t> parked{0};
    // Parked reads cancelled by other threads, finished with ECANCELED, for
    // the dequeuing thread to queue in order; guarded by lock.
    OperationQueue cancelled_parked;
    std::atomic<bool> cancelled_waiting{false};
    // Operations other threads started, in order, for the dequeuing thread
    // to submit; guarded by lock.
    OperationQueue handed_off;
    bool cancels_wanted = false;  // guarded by lock: some in_flight are cancel_wanted
    // handed_off holds operations or cancels_wanted is set; written under
    // lock, read without it as a hint.
    std::atomic<bool> hand_offs_waiting{false};
    // The eventfd that posters write to end the dequeuer's sleep, and the
    // buffer of its read in the ring (only where the watch is a read).
    int wake_event = -1;
    uint64_t wake_count = 0;
    // How the ring watches wake_event: a multishot poll, which stays in the
    // ring and completes once for every write, so that a wake-up costs the
    // kernel no read to run and the dequeuer no entry to put back; or, where
    // the kernel lacks it (before 5.13, or refusing it), a read, put back
    // after each wake-up. The counter of a polled eventfd is never read: it
    // only grows, by one per wake-up (2^64 of them are out of reach). Set
    // by Open, cleared when the kernel refuses the poll; dequeuing thread.
    bool wake_polls = false;
    // The watch of wake_event is in the ring; the dequeuing thread only
    // (and Shut).
    bool wake_watch_armed = false;
};

// The operation a completion entry finished; null for a wake-up or cancel
// request.
inline Operation* OperationOf(const io_uring_cqe* cqe) {
    const uint64_t data = cqe->user_data;
    if (data == kWakeTag || data == kCancelTag || data == kAlarmTag) return nullptr;
    return reinterpret_cast<Operation*>(uintptr_t(data));
}

inline void UringPort::PushFinished(Operation* op) {
    reaped.Push(op);
    continuations.Queued(op->fd);
}

// Notes what a finished socket read tells of the socket: a short read has
// emptied it; a full one most likely left data, and an error tells nothing.
inline void NoteRead(FdEntry* entry, const Operation* op) {
    const bool drained = op->result >= 0 && uint64_t(op->result) < op->length;
    entry->ring_read_drained.store(drained, std::memory_order_relaxed);
}

inline void UringPort::NoteFinished(const Operation* op) {
    if (op->file_kind != FileKind::kSocket) return;
    // The slot may be a later descriptor's by now: a stale hint costs no
    // more than a retry or a write sent through the ring.
    if (op->kind == IoKind::kWrite) {
        op->entry->ring_writes.fetch_sub(1, std::memory_order_relaxed);
    } else if (op->kind == IoKind::kRead) {
        op->entry->ring_reads.fetch_sub(1, std::memory_order_relaxed);
        NoteRead(op->entry, op);
    }
}

// Receives into op's buffer without waiting, as recv(2) with MSG_DONTWAIT;
// -1 with errno EAGAIN when the socket is empty. The readiness hints of
// entry follow what it found.
ssize_t ReceiveNow(FdEntry* entry, Operation* op);

}  // namespace port_internal
}  // namespace kernel
}  // namespace quorvex

#endif  // QUORVEX_PLATFORM_PORT_POSIX_URING_H
