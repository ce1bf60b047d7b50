// The io_uring backend of the Linux completion port: operations run in the
// kernel and complete into the port's own ring; a dequeue with a time limit
// sleeps in io_uring_enter, and a poster ends that sleep by writing to the
// port's wake eventfd, which the dequeuing thread keeps watched in the ring
// (a multishot poll, or a read where the kernel has no multishot poll).
// Only the dequeuing thread reaps.
//
// Batching. The dequeuing thread reaps every completion the ring holds in
// one go into a list of its own, so that the dequeues that follow cost
// neither a system call nor the lock. Operations it starts itself (from its
// completion handlers) are held in the submission ring and leave together,
// in one io_uring_enter: when the thread next takes completions from the
// kernel, in the io_uring_enter of its sleep (so that an echo's read and the
// wait for its data cost one system call), once kHeldSubmissions are held,
// at the dequeue of a posted packet, when the pump asks (before it looks
// for tasks while a post waits, and before a task runs), when the port stops
// taking operations, and once kLooksBetweenSubmissions looks at the ring
// have passed with them held (a thread kept busy by reads and writes that
// finish at once may not sleep for long, and an accept it started must not
// wait for that sleep). A dequeue that only looks and finds
// nothing leaves them held: the sleep or the task that follows sends them.
// What other threads start leaves at the dequeuing thread's next look.
//
// Reads in the ring that wait. A socket read that goes into the ring after
// the last read of the same socket came short, or after a recv(2) found it
// empty, most likely finds it still empty: it asks the kernel to wait for
// data first instead of trying at once and failing
// (IORING_RECVSEND_POLL_FIRST).
//
// Sleeps. A finite sleep is ended by the port's sleep alarm, a timeout entry
// in the ring (see SleepAlarm), rather than by the time limit of the
// io_uring_enter, which would set a kernel timer for every sleep.
//
// The other parts of the backend: operations of other threads
// (port_posix_uring_handoff.cpp), operations finished at once and their
// continuations (port_posix_uring_atonce.cpp), the readiness set of parked
// reads (port_posix_uring_readiness.cpp), cancellation and shutting
// (port_posix_uring_cancel.cpp).
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/linux/port_posix_uring.h"

namespace quorvex {
namespace kernel {
namespace port_internal {

namespace {

// The longest sleep of a dequeuer whose wake watch could not be put into
// the ring: a poster's wake-up would not end it.
constexpr uint32_t kSleepWithoutWakeWatch = 1;
// Submissions of the dequeuing thread held back before they leave anyway.
constexpr unsigned kHeldSubmissions = 16;
// Completions taken out of the ring at a time.
constexpr unsigned kReapBatch = 128;
// Looks at the ring while submissions are held before they leave anyway.
constexpr unsigned kLooksBetweenSubmissions = 16;
// Looks at the ring between two looks at the readiness set while reads
// wait there.
constexpr unsigned kLooksBetweenReadiness = 16;
// A feature of kernel 6.3 (registered ring descriptors), which also knows
// IORING_RECVSEND_POLL_FIRST (5.19); the headers of older liburing versions
// do not name it.
constexpr unsigned kFeatureRegisteredRing = 1u << 13;

}  // namespace

int UringPort::Open() {
    // Keep submitting a batch past an entry that fails, and run the
    // kernel's deferred completion work at the next system call of the
    // submitting thread instead of interrupting it; older kernels refuse
    // the flags, and then the ring is made without them.
    const unsigned wished = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
    io_uring_params params;
    int result = -EINVAL;
    for (unsigned extra : {wished, 0u}) {
        memset(&params, 0, sizeof params);
        params.flags = IORING_SETUP_CQSIZE | extra;
        params.cq_entries = 4096;
        result = io_uring_queue_init_params(256, &ring, &params);
        if (result != -EINVAL) break;
    }
    if (result < 0) return -result;
    // Waits with a time limit must not consume submission entries (other
    // threads submit concurrently), and completions must never be dropped.
    const unsigned required = IORING_FEAT_EXT_ARG | IORING_FEAT_NODROP;
    if ((params.features & required) != required) {
        io_uring_queue_exit(&ring);
        return ENOSYS;
    }
    reads_may_wait_first = (params.features & kFeatureRegisteredRing) != 0;
    // Multishot polls came with kernel 5.13, as did resource tags.
    wake_polls = (params.features & IORING_FEAT_RSRC_TAGS) != 0;
    // Blocking, so that a read in the ring (the fallback watch) waits for a
    // write: the kernel answers EAGAIN to a ring read of a non-blocking
    // descriptor.
    wake_event = eventfd(0, EFD_CLOEXEC);
    if (wake_event < 0) {
        const int failure = errno;
        io_uring_queue_exit(&ring);
        return failure;
    }
    // The ring's descriptor is readable while completions wait in it, so a
    // sleep in the readiness set also ends for them, for a wake-up and for
    // the sleep alarm. Without the set, reads wait in the ring.
    readiness = epoll_create1(EPOLL_CLOEXEC);
    if (readiness >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = nullptr;
        if (epoll_ctl(readiness, EPOLL_CTL_ADD, ring.ring_fd, &event) != 0) {
            close(readiness);
            readiness = -1;
        }
    }
    return 0;
}

io_uring_sqe* UringPort::NextSubmission() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    if (sqe == nullptr) {
        SubmitLocked();
        sqe = io_uring_get_sqe(&ring);
    }
    return sqe;
}

void UringPort::SubmitLocked() {
    held.store(0, std::memory_order_relaxed);
    // A refused io_uring_enter leaves the entries to the next submission.
    io_uring_submit(&ring);
}

void UringPort::SubmitHeldLocked() {
    // Another thread would become the owner of the dequeuer's operations.
    if (held.load(std::memory_order_relaxed) != 0 && MaySubmit()) SubmitLocked();
}

unsigned UringPort::PublishHeldLocked() {
    if (held.load(std::memory_order_relaxed) == 0) return 0;
    held.store(0, std::memory_order_relaxed);
    // What io_uring_submit does before it enters the kernel: the entries
    // prepared since the last submission go into the ring's index array,
    // then the tail is published with release order, after their contents.
    io_uring_sq& sq = ring.sq;
    unsigned tail = *sq.ktail;
    for (; sq.sqe_head != sq.sqe_tail; ++sq.sqe_head, ++tail) sq.array[tail & sq.ring_mask] = sq.sqe_head & sq.ring_mask;
    io_uring_smp_store_release(sq.ktail, tail);
    // Another thread may submit them first: the kernel then takes fewer
    // entries than asked and the enter returns without waiting.
    return tail - io_uring_smp_load_acquire(sq.khead);
}

bool UringPort::SetAlarmLocked(int64_t end) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    if (sqe == nullptr) return false;
    alarm_time.tv_sec = end / 1000000000;
    alarm_time.tv_nsec = end % 1000000000;
    io_uring_prep_timeout(sqe, &alarm_time, 0, IORING_TIMEOUT_ABS);
    io_uring_sqe_set_data64(sqe, kAlarmTag);
    held.store(held.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return true;
}

bool UringPort::CompletionsWaiting() const {
    return io_uring_cq_ready(&ring) != 0 ||
           (IO_URING_READ_ONCE(*ring.sq.kflags) & (IORING_SQ_TASKRUN | IORING_SQ_CQ_OVERFLOW)) != 0;
}

int UringPort::WakeLocked() {
    const uint64_t one = 1;
    ssize_t written;
    do {
        written = write(wake_event, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
    return written == ssize_t(sizeof one) ? 0 : written < 0 ? errno : EIO;
}

bool UringPort::ArmWakeWatchLocked() {
    if (wake_watch_armed) return true;
    io_uring_sqe* sqe = NextSubmission();
    if (sqe == nullptr) return false;
    // A poll armed while the counter is above zero (always, after the first
    // wake-up) completes at once: one early end of one sleep, after which
    // it completes for writes only.
    if (wake_polls) {
        io_uring_prep_poll_multishot(sqe, wake_event, POLLIN);
    } else {
        io_uring_prep_read(sqe, wake_event, &wake_count, sizeof wake_count, 0);
    }
    io_uring_sqe_set_data64(sqe, kWakeTag);
    held.store(held.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    wake_watch_armed = true;
    return true;
}

void UringPort::WakeWatchReported(const io_uring_cqe& cqe) {
    // A poll that goes on reporting keeps its place in the ring.
    if ((cqe.flags & IORING_CQE_F_MORE) != 0) return;
    wake_watch_armed = false;
    // A kernel that does not know the multishot flag refuses the poll:
    // the watch is a read from now on.
    if (wake_polls && cqe.res == -EINVAL) wake_polls = false;
}

void PrepareSubmission(io_uring_sqe* sqe, Operation* op, bool wait_first) {
    switch (op->kind) {
    case IoKind::kRead:
        if (op->file_kind == FileKind::kSocket) {
            io_uring_prep_recv(sqe, op->fd, op->buffer, op->length, 0);
            if (wait_first) sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
        } else {
            io_uring_prep_read(sqe, op->fd, op->buffer, op->length, uint64_t(op->offset));
        }
        break;
    case IoKind::kWrite:
        if (op->file_kind == FileKind::kSocket) {
            io_uring_prep_send(sqe, op->fd, op->buffer, op->length, MSG_NOSIGNAL);
            if (wait_first) sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
        } else {
            io_uring_prep_write(sqe, op->fd, op->buffer, op->length, uint64_t(op->offset));
        }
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

int UringPort::Submit(FdEntry* entry, bool, Operation* op) {
    const bool socket_write = op->kind == IoKind::kWrite && op->file_kind == FileKind::kSocket;
    const bool socket_read = op->kind == IoKind::kRead && op->file_kind == FileKind::kSocket;
    // What other threads started earlier runs first: an earlier read of the
    // stream takes its bytes first, and its packet leaves first. While some
    // still wait (the ring had no room), nothing is done at once.
    const bool on_dequeuer = OnDequeuer();
    bool may_run_now = on_dequeuer;
    if (on_dequeuer && hand_offs_waiting.load(std::memory_order_acquire)) {
        SubmitHandOffs();
        may_run_now = !hand_offs_waiting.load(std::memory_order_acquire);
    }
    bool wait_first = false;
    bool park = false;
    if (socket_write) {
        // The dequeuer is forgotten once the port refuses operations.
        if (may_run_now && (InABurst() || (reaped.Empty() && !HoldsSubmissions())) &&
            entry->ring_writes.load(std::memory_order_relaxed) == 0) {
            if (SendAtOnce(op)) return 0;
            wait_first = reads_may_wait_first;  // the socket is full
        }
    } else if (socket_read) {
        // The last read emptied the socket and the readiness set has not
        // reported data since.
        bool likely_empty = entry->ring_read_drained.load(std::memory_order_relaxed) &&
                            !entry->ring_readable.load(std::memory_order_relaxed);
        park = may_run_now && readiness >= 0 && entry->ring_reads.load(std::memory_order_relaxed) == 0;
        if (park && !likely_empty) {
            if (ReceiveAtOnce(entry, op)) return 0;
            likely_empty = true;  // the socket is empty
        }
        wait_first = likely_empty && reads_may_wait_first;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (refuses_new_operations) return ESHUTDOWN;
    if (!on_dequeuer) {
        HandOffLocked(entry, op, wait_first);
        return 0;
    }
    if (park && ParkLocked(entry, op)) return 0;
    io_uring_sqe* sqe = NextSubmission();
    if (sqe == nullptr) return EAGAIN;
    PrepareSubmission(sqe, op, wait_first);
    op->entry = entry;
    if (socket_write) entry->ring_writes.fetch_add(1, std::memory_order_relaxed);
    if (socket_read) entry->ring_reads.fetch_add(1, std::memory_order_relaxed);
    LinkInFlight(this, op);
    // The entry is in the ring from here on: a refused io_uring_enter leaves
    // it to the next submission, so the operation counts as started.
    const unsigned now_held = held.load(std::memory_order_relaxed) + 1;
    if (now_held < kHeldSubmissions) {
        held.store(now_held, std::memory_order_relaxed);
        return 0;
    }
    SubmitLocked();
    return 0;
}

void UringPort::Reap() {
    ReapRing();
    TakeCancelledParked();
}

void UringPort::ReapRing() {
    io_uring_cqe* cqes[kReapBatch];
    const unsigned count = io_uring_peek_batch_cqe(&ring, cqes, kReapBatch);
    if (count == 0) return;
    Operation* finished[kReapBatch];
    int32_t results[kReapBatch];
    unsigned operations = 0;
    for (unsigned i = 0; i < count; ++i) {
        Operation* op = OperationOf(cqes[i]);
        if (op == nullptr) {
            // A timeout ends with ETIME; anything else means the kernel
            // does not take it as asked.
            if (cqes[i]->user_data == kAlarmTag) alarm.Reported(cqes[i]->res == -ETIME);
            if (cqes[i]->user_data == kWakeTag) WakeWatchReported(*cqes[i]);
            continue;
        }
        finished[operations] = op;
        results[operations++] = cqes[i]->res;
    }
    io_uring_cq_advance(&ring, count);
    if (operations == 0) return;
    {
        // The lock also orders these writes after the submitter's, which
        // the kernel's hand-over does not show to a race detector.
        std::lock_guard<std::mutex> guard(lock);
        for (unsigned i = 0; i < operations; ++i) {
            finished[i]->result = results[i];
            UnlinkInFlight(this, finished[i]);
        }
    }
    for (unsigned i = 0; i < operations; ++i) {
        NoteFinished(finished[i]);
        PushFinished(finished[i]);
    }
    continuations.Fresh(reaped.Back());
}

void UringPort::ReapBehindHeld() {
    if (parked.load(std::memory_order_relaxed) != 0 && ++looks_without_readiness >= kLooksBetweenReadiness) {
        LookAtReadiness(0);
    }
    // A thread kept busy by operations that finish at once may not sleep
    // for long: what it holds leaves within kLooksBetweenSubmissions looks
    // even when the ring has nothing to report.
    if (!HoldsSubmissions()) {
        looks_while_held = 0;
    } else if (CompletionsWaiting() || ++looks_while_held >= kLooksBetweenSubmissions) {
        looks_while_held = 0;
        std::lock_guard<std::mutex> guard(lock);
        SubmitHeldLocked();
    }
    Reap();
}

Operation* UringPort::PopReaped() {
    Operation* op = reaped.Pop();
    if (op == nullptr) return nullptr;
    continuations.Left(op, true);
    return op;
}

void UringPort::KeepRefused() {
    std::lock_guard<std::mutex> guard(lock);
    if (held.load(std::memory_order_relaxed) == 0) held.store(1, std::memory_order_relaxed);
}

// Submits to_submit published entries and sleeps until the ring holds a
// completion or the deadline passes, in one io_uring_enter. Returns 0, or
// the errno of an unexpected failure.
int UringPort::Wait(const Deadline& deadline, bool untimed, unsigned to_submit) {
    long result;
    if (untimed) {
        result = syscall(__NR_io_uring_enter, ring.ring_fd, to_submit, 1, IORING_ENTER_GETEVENTS, nullptr, 0);
    } else {
        int64_t left = deadline.RemainingNanoseconds();
        __kernel_timespec timeout;
        timeout.tv_sec = left / 1000000000;
        timeout.tv_nsec = left % 1000000000;
        io_uring_getevents_arg argument;
        memset(&argument, 0, sizeof argument);
        argument.ts = uint64_t(uintptr_t(&timeout));
        result = syscall(__NR_io_uring_enter, ring.ring_fd, to_submit, 1,
                         IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &argument, sizeof argument);
    }
    if (result >= 0) return 0;
    const int failure = errno;
    if (to_submit != 0 && failure != ETIME && failure != EINTR) KeepRefused();
    if (failure != ETIME && failure != EINTR && failure != EAGAIN && failure != EBUSY) return failure;
    return 0;
}

// Posted packets come first, then the reaped operations; the ring is looked
// at only once both are empty. Held submissions leave before completions are
// taken from the ring, or with the sleep.
Operation* UringPort::Dequeue(const Deadline& deadline, int* error) {
    if (!OnDequeuer()) {
        std::lock_guard<std::mutex> guard(lock);
        NoteDequeuerLocked();
    }
    for (;;) {
        // Started by other threads while this one worked: they leave now.
        if (hand_offs_waiting.load(std::memory_order_acquire) && MaySubmit()) SubmitHandOffs();
        if (Operation* op = NextContinuation()) return op;
        if (ready_hint.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> guard(lock);
            if (Operation* op = PopReadyLocked(this)) {
                // A post (a loop's wake-up) announces other work: what this
                // thread holds leaves before that work runs.
                SubmitHeldLocked();
                return op;
            }
        }
        if (Operation* op = PopReaped()) return op;
        ReapBehindHeld();
        if (Operation* op = PopReaped()) return op;
        unsigned to_submit;
        bool untimed;
        bool in_readiness;
        const Deadline short_sleep(kSleepWithoutWakeWatch);
        const Deadline* sleep_deadline = &deadline;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (Operation* op = PopReadyLocked(this)) {
                SubmitHeldLocked();
                return op;
            }
            // A parked read cancelled since the look above is queued first.
            if (!cancelled_parked.Empty()) continue;
            if (deadline.Expired()) return nullptr;
            // What other threads started leaves with the sleep.
            if (hand_offs_waiting.load(std::memory_order_relaxed) && MaySubmit()) TakeHandOffsLocked();
            // Without the wake watch in the ring no poster could end the
            // sleep: it is kept short then.
            if (!ArmWakeWatchLocked() && (deadline.Infinite() || deadline.End() > short_sleep.End())) {
                sleep_deadline = &short_sleep;
            }
            untimed = alarm.Covers(*sleep_deadline, [this](int64_t end) { return SetAlarmLocked(end); });
            to_submit = PublishHeldLocked();
            // Completions the ring holds or has yet to post are taken by the
            // ring's own wait, which returns at once for them.
            in_readiness = parked.load(std::memory_order_relaxed) != 0 && !CompletionsWaiting();
            dequeuer_sleeping = true;
        }
        *error = in_readiness ? WaitForReadiness(*sleep_deadline, untimed, to_submit)
                              : Wait(*sleep_deadline, untimed, to_submit);
        {
            std::lock_guard<std::mutex> guard(lock);
            dequeuer_sleeping = false;
        }
        if (*error != 0) return nullptr;
    }
}

Port* AllocateUringPort() { return new (std::nothrow) UringPort; }

}  // namespace port_internal
}  // namespace kernel
}  // namespace quorvex
