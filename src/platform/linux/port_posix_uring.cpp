// The io_uring backend of the Linux completion port: operations run in the
// kernel and complete into the port's own ring; a dequeue with a time limit
// sleeps in io_uring_enter, and a poster ends that sleep by writing to the
// port's wake eventfd, whose read the dequeuing thread keeps in the ring.
// Only the dequeuing thread reaps.
//
// One submitter. The kernel ties each request to the thread that submitted
// it and cancels the requests of a thread that has ended (a read started by
// a thread that then returns would complete with ECANCELED once its data
// came). So only the dequeuing thread hands the ring its entries: operations
// that other threads start, and the cancellations they ask for, wait in the
// port's hand-off queue, under the port lock, and leave with the dequeuing
// thread's next look at the port (a sleeping dequeuer is woken for them).
// Before a dequeuer is known, and once the port refuses new operations and
// has forgotten it, the thread at hand submits cancellations itself; the
// operations of a port nobody dequeues from never complete anyway.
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
// Writes at once. A socket write that the dequeuing thread starts while it
// has no other completion to dispatch and nothing held, and no other write
// of that socket is in the ring nor waits to be handed to it, is tried at
// once with a non-blocking send(2): what the socket takes completes the
// operation, with a packet queued behind the completions the ring has
// already finished, as a ring entry that finished at once would be. Only a
// socket that takes nothing sends the write into the ring, where it waits
// for room first. This spares a lone echo the ring's round trip for its
// answer; while completions wait, writes stay in the ring's batches, which
// reach their peers in bursts (fewer wake-ups of a peer that reads several
// connections): at hundreds of connections that costs a fifth less CPU
// per echo than a send(2) each. Within a burst of continuations (below) a
// write is tried at once whatever waits.
//
// Sleeps. A finite sleep is ended by the port's sleep alarm, a timeout entry
// in the ring (see SleepAlarm), rather than by the time limit of the
// io_uring_enter, which would set a kernel timer for every sleep.
//
// Continuations. An operation that the dequeuing thread finishes at once
// (the writes and reads above) is its continuation: the next dequeue hands
// it out ahead of the reaped completions, so that a connection with data
// flowing is served in bursts (fewer wake-ups of its peer, data still in
// the cache). It goes to the back instead once kLongestChain continuations
// have gone out in a row (what this thread holds then leaves, and the ring
// is looked at), when a posted
// packet (a wake-up of the loop) waits, and while a completion that the
// last look at the ring found is still queued, so that what has just
// finished waits for no continuation. Completions of one descriptor still
// leave in the order they finished: a continuation never passes an earlier
// completion of its own descriptor.
#include <liburing.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/linux/port_posix_internal.h"

namespace quorvex {
namespace kernel {
namespace port_internal {

namespace {

// user_data of the ring entries that are not operations.
constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kCancelTag = 2;
constexpr uint64_t kAlarmTag = 3;

// CancelInRingLocked's selection of the operations that other threads
// asked to cancel.
constexpr int kCancelWanted = -2;
// The longest sleep of a dequeuer whose wake read could not be put into
// the ring: a poster's wake-up would not end it.
constexpr uint32_t kSleepWithoutWakeRead = 1;

void PrepareSubmission(io_uring_sqe* sqe, Operation* op, bool wait_first);

// Submissions of the dequeuing thread held back before they leave anyway.
constexpr unsigned kHeldSubmissions = 16;
// Completions taken out of the ring at a time.
constexpr unsigned kReapBatch = 128;
// Events taken from the readiness set at a time.
constexpr int kReadinessBatch = 64;
// Looks at the ring while submissions are held before they leave anyway.
constexpr unsigned kLooksBetweenSubmissions = 16;
// Looks at the ring between two looks at the readiness set while reads
// wait there.
constexpr unsigned kLooksBetweenReadiness = 16;
// A feature of kernel 6.3 (registered ring descriptors), which also knows
// IORING_RECVSEND_POLL_FIRST (5.19); the headers of older liburing versions
// do not name it.
constexpr unsigned kFeatureRegisteredRing = 1u << 13;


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
    // Puts the read of the wake eventfd into the submission ring, held,
    // unless it is there; false when the ring has no room. lock held,
    // dequeuing thread.
    bool ArmWakeReadLocked();
    // Requests the cancellation of the wake read when it is in the ring.
    // lock held, from Shut.
    void CancelWakeReadLocked();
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
    bool InABurst() const {
        return chain > 0 && chain < kLongestChain && continuation == nullptr && last_fresh == nullptr;
    }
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
    // Looks at the readiness set, waiting up to timeout_ms, and serves the
    // sockets it reports. Returns what epoll_wait returned. Dequeuing thread.
    int LookAtReadiness(int timeout_ms);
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
    // An operation this thread finished at once: it goes out before reaped
    // (see NextContinuation).
    Operation* continuation = nullptr;
    size_t chain = 0;  // continuations handed out in a row
    // The last completion a look at the ring found, while it is in reaped:
    // no continuation goes ahead of it.
    Operation* last_fresh = nullptr;
    QueuedByDescriptor reaped_of;  // completions in reaped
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
    // buffer of its read in the ring.
    int wake_event = -1;
    uint64_t wake_count = 0;
    // The read of wake_event is in the ring; the dequeuing thread only (and
    // Shut).
    bool wake_read_armed = false;
};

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
    // Blocking, so that its read in the ring waits for a write: the kernel
    // answers EAGAIN to a ring read of a non-blocking descriptor.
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

bool UringPort::ArmWakeReadLocked() {
    if (wake_read_armed) return true;
    io_uring_sqe* sqe = NextSubmission();
    if (sqe == nullptr) return false;
    io_uring_prep_read(sqe, wake_event, &wake_count, sizeof wake_count, 0);
    io_uring_sqe_set_data64(sqe, kWakeTag);
    held.store(held.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    wake_read_armed = true;
    return true;
}

void UringPort::CancelWakeReadLocked() {
    if (!wake_read_armed) return;
    io_uring_sqe* sqe = NextSubmission();
    if (sqe == nullptr) return;
    io_uring_prep_cancel64(sqe, kWakeTag, 0);
    io_uring_sqe_set_data64(sqe, kCancelTag);
    SubmitLocked();
}

void UringPort::HandOffLocked(FdEntry* entry, Operation* op, bool wait_first) {
    op->entry = entry;
    op->wait_first = wait_first;
    handed_off.Push(op);
    hand_offs_waiting.store(true, std::memory_order_release);
    if (!dequeuer_sleeping) return;
    dequeuer_sleeping = false;
    // A failed wake-up leaves op to the end of the sleep.
    WakeLocked();
}

void UringPort::SubmitHandOffs() {
    std::lock_guard<std::mutex> guard(lock);
    TakeHandOffsLocked();
    SubmitHeldLocked();
}

void UringPort::TakeHandOffsLocked() {
    hand_offs_waiting.store(false, std::memory_order_relaxed);
    while (Operation* op = handed_off.Front()) {
        io_uring_sqe* sqe = NextSubmission();
        if (sqe == nullptr) break;
        handed_off.Pop();
        PrepareSubmission(sqe, op, op->wait_first);
        if (op->file_kind == FileKind::kSocket && op->kind == IoKind::kWrite) {
            op->entry->ring_writes.fetch_add(1, std::memory_order_relaxed);
        }
        if (op->file_kind == FileKind::kSocket && op->kind == IoKind::kRead) {
            op->entry->ring_reads.fetch_add(1, std::memory_order_relaxed);
        }
        LinkInFlight(this, op);
        held.store(held.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    if (cancels_wanted) {
        cancels_wanted = false;
        CancelInRingLocked(kCancelWanted);
    }
    // The ring had no room: the rest waits for the next look.
    if (!handed_off.Empty()) hand_offs_waiting.store(true, std::memory_order_relaxed);
}

// wait_first: a socket read or write waits for data or room before it
// tries.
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

// The operation a completion entry finished; null for a wake-up or cancel
// request.
Operation* OperationOf(const io_uring_cqe* cqe) {
    const uint64_t data = cqe->user_data;
    if (data == kWakeTag || data == kCancelTag || data == kAlarmTag) return nullptr;
    return reinterpret_cast<Operation*>(uintptr_t(data));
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
            if (cqes[i]->user_data == kWakeTag) wake_read_armed = false;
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
    last_fresh = reaped.Back();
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
    if (any) last_fresh = reaped.Back();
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

void UringPort::PushFinished(Operation* op) {
    reaped.Push(op);
    reaped_of.Add(op->fd);
}

Operation* UringPort::PopReaped() {
    Operation* op = reaped.Pop();
    if (op == nullptr) return nullptr;
    if (op == last_fresh) last_fresh = nullptr;
    reaped_of.Remove(op->fd);
    return op;
}

void UringPort::FinishedAtOnce(Operation* op) {
    // Behind every completion the ring holds already.
    ReapBehindHeld();
    if (continuation == nullptr && !reaped_of.Any(op->fd)) {
        continuation = op;
        return;
    }
    PushFinished(op);
}

Operation* UringPort::NextContinuation() {
    Operation* op = continuation;
    if (op == nullptr) {
        chain = 0;
        return nullptr;
    }
    continuation = nullptr;
    // A later completion of its descriptor waits in reaped: op finished
    // first, so it leaves first.
    if (reaped_of.Any(op->fd)) {
        chain = 0;
        return op;
    }
    const bool posted_waits = ready_hint.load(std::memory_order_acquire);
    if (!posted_waits && last_fresh == nullptr && chain < kLongestChain) {
        ++chain;
        return op;
    }
    // Its turn is over: behind the others, and behind what the ring has
    // finished meanwhile. At the end of a chain what this thread holds
    // leaves, so that a chain keeps neither the ring unread nor the
    // operations this thread started on other descriptors from the kernel.
    const bool chain_ended = chain >= kLongestChain;
    chain = 0;
    reaped.Push(op);
    reaped_of.Add(op->fd);
    if (chain_ended) {
        {
            std::lock_guard<std::mutex> guard(lock);
            SubmitHeldLocked();
        }
        Reap();
    }
    return nullptr;
}

// Notes what a finished socket read tells of the socket: a short read has
// emptied it; a full one most likely left data, and an error tells nothing.
void NoteRead(FdEntry* entry, const Operation* op) {
    const bool drained = op->result >= 0 && uint64_t(op->result) < op->length;
    entry->ring_read_drained.store(drained, std::memory_order_relaxed);
}

void UringPort::NoteFinished(const Operation* op) {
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

bool UringPort::SendAtOnce(Operation* op) {
    const ssize_t sent = SendToSocket(op->fd, op->buffer, op->length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    op->result = sent >= 0 ? int64_t(sent) : -int64_t(errno);
    FinishedAtOnce(op);
    return true;
}

// Receives into op's buffer without waiting, as recv(2) with MSG_DONTWAIT;
// -1 with errno EAGAIN when the socket is empty. The readiness hints of
// entry follow what it found.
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

bool UringPort::ReceiveAtOnce(FdEntry* entry, Operation* op) {
    const ssize_t received = ReceiveNow(entry, op);
    if (received < 0 && errno == EAGAIN) {
        entry->ring_read_drained.store(true, std::memory_order_relaxed);
        return false;
    }
    op->result = received >= 0 ? int64_t(received) : -int64_t(errno);
    NoteRead(entry, op);
    FinishedAtOnce(op);
    return true;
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

int UringPort::LookAtReadiness(int timeout_ms) {
    looks_without_readiness = 0;
    epoll_event events[kReadinessBatch];
    const int count = EpollWait(readiness, events, kReadinessBatch, timeout_ms);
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
    if (reaped.Size() != before) last_fresh = reaped.Back();
    return count;
}

void UringPort::KeepRefused() {
    std::lock_guard<std::mutex> guard(lock);
    if (held.load(std::memory_order_relaxed) == 0) held.store(1, std::memory_order_relaxed);
}

int UringPort::WaitForReadiness(const Deadline& deadline, bool untimed, unsigned to_submit) {
    if (to_submit != 0 && syscall(__NR_io_uring_enter, ring.ring_fd, to_submit, 0, 0, nullptr, 0) < 0 &&
        errno != EINTR) {
        KeepRefused();
    }
    const int result = LookAtReadiness(untimed ? -1 : deadline.RemainingMilliseconds());
    return result < 0 && result != -EINTR ? -result : 0;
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
        const Deadline short_sleep(kSleepWithoutWakeRead);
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
            // Without the wake read in the ring no poster could end the
            // sleep: it is kept short then.
            if (!ArmWakeReadLocked() && (deadline.Infinite() || deadline.End() > short_sleep.End())) {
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
        CancelWakeReadLocked();
    }
    while (Operation* op = unparked.Pop()) Discard(op);
    // Nobody submits any more: reap until the kernel holds no operation.
    // The wake read writes into this record: it is reaped too.
    while (in_flight_count > 0 || wake_read_armed) {
        io_uring_cqe* cqe = nullptr;
        if (io_uring_wait_cqe(&ring, &cqe) != 0 || cqe == nullptr) {
            std::lock_guard<std::mutex> guard(lock);
            CancelInRingLocked(-1);
            CancelWakeReadLocked();
            continue;
        }
        Operation* op = OperationOf(cqe);
        if (op != nullptr) op->result = cqe->res;
        if (cqe->user_data == kWakeTag) wake_read_armed = false;
        io_uring_cqe_seen(&ring, cqe);
        if (op == nullptr) continue;
        UnlinkInFlight(this, op);
        NoteFinished(op);
        Discard(op);
    }
    if (continuation != nullptr) Discard(continuation);
    continuation = nullptr;
    while (Operation* op = reaped.Pop()) Discard(op);
    if (readiness >= 0) close(readiness);
    io_uring_queue_exit(&ring);
    close(wake_event);
}

}  // namespace

Port* AllocateUringPort() { return new (std::nothrow) UringPort; }

}  // namespace port_internal
}  // namespace kernel
}  // namespace quorvex
