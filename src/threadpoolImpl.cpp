// ThreadPoolImpl: workers, posting, abort, clear and the restartable stop.
#include "threadpoolImpl.h"

#include <new>
#include <thread>

#include "platform/spin.h"
#include "records.h"
#include "timeline.h"

namespace quorvex {

namespace {

// Where the platform says so, a post wakes one idle worker (an auto-reset
// queue_event and the count of searching workers, see the header);
// elsewhere every idle worker waits on the manual-reset queue_event and one
// post wakes them all.
const bool& kWakeOne = kernel::kWakeOneWaiterPerSignal;

// The watch for a returning poster (see the header), in microseconds: how
// long the front entry may stay at the front while a worker watches, how
// long one watch lasts at most, and how often it looks at the queue (each
// look reads lines that the poster writes, so not at every pause).
constexpr int64_t kPosterGrace = 4;
constexpr int64_t kWatchLimit = 50;
constexpr int64_t kWatchLook = 1;
// After a grace that ran out (a poster that did not come back in time: it
// blocks, runs long or was preempted) no watch starts for this long, so
// that the entries posted meanwhile, by that worker or from outside, are
// not each held back while it stays counted.
constexpr int64_t kLateBackoff = 50;
constexpr int kPausesPerClockReading = 16;

// The calling thread's part as a worker (kWakeOne): its pool, the posts of
// its running task to that pool, and whether it counts in returning_posters.
struct WorkerPosts {
    const void* pool = nullptr;
    uint32_t posts = 0;
    bool counted = false;
};
thread_local WorkerPosts worker_posts;

}  // namespace

// ---- ThreadPoolImpl -------------------------------------------------------------

ThreadPoolImpl::ThreadPoolImpl()
    : queue_event(kernel::EventCreate(/*manual_reset=*/!kWakeOne, /*initially_signalled=*/false)) {}

ThreadPoolImpl::~ThreadPoolImpl() {
    try {
        Waitall(/*clear=*/true);
    } catch (...) {
    }
    ClearTask();  // surplus stop entries, posts that raced the stop
    if (queue_event != nullptr) kernel::EventClose(queue_event);
    queue_event = nullptr;
}

uint32_t ThreadPoolImpl::WorkerCallback(void* worker) {
    Worker* self = static_cast<Worker*>(worker);
    BeginCountedThread(&self->counters);
    self->pool->WorkerLoop(self->counters);
    EndCountedThread(&self->counters);
    return 0;
}

bool ThreadPoolImpl::Start() {
    timeline_detail::StartFromEnvironmentOnce();
    unsigned index = 0;
    for (uint32_t i = 0; i < max_thread_size; ++i) {
        Worker* worker = new (std::nothrow) Worker;
        if (worker == nullptr) {
            WriteRecord(Record::PoolNewWorkerFailed);
            continue;
        }
        worker->pool = this;
        worker->counters.kind = "ThreadPool";
        worker->counters.number = number;
        worker->counters.worker = ++index;
        if (!worker->thread.Start(WorkerCallback, worker)) {
            WriteRecord(Record::PoolWorkerStartFailed);
            delete worker;
            --index;
            continue;
        }
        OVX_Guard guard(&workers_lock);
        if (workers_tail == nullptr) {
            workers_head = worker;
        } else {
            workers_tail->next = worker;
        }
        workers_tail = worker;
    }
    return workers_head != nullptr;
}

TaskEntry* ThreadPoolImpl::TakeEntry(bool* stop) {
    TaskEntry* entry = task_queue.Take();
    if (entry != nullptr) return entry;
    OVX_Guard guard(&queue_lock);
    if (stops_owed > 0) {
        --stops_owed;  // the event stays signalled for the other owed stops
        *stop = true;
        return nullptr;
    }
    // Cleared first: a post that appends from here on signals again. The
    // exchange, like a post's claim, is a full barrier, so either the test
    // of the queue below sees the post's entry or the post sees the cleared
    // flag. A post that set the flag again meanwhile may have found the
    // event still signalled, before the reset: the flag's second test
    // signals for it (the reset, like the post's setting of the flag, is a
    // full barrier before the other's test).
    queue_signalled.exchange(false, std::memory_order_seq_cst);
    kernel::EventReset(queue_event);
    if (!task_queue.Empty() || queue_signalled.load(std::memory_order_seq_cst)) Signal();
    return nullptr;
}

TaskEntry* ThreadPoolImpl::TakeEntryWakingOne(bool* stop, bool* searching) {
    for (;;) {
        if (*searching && returning_posters.load(std::memory_order_relaxed) > 0) WatchForReturningPoster();
        TaskEntry* entry = task_queue.Take();
        if (!*searching) {
            if (entry != nullptr) return entry;
            break;
        }
        *searching = false;
        // The last worker to leave the search tests the queue once more: a
        // post that counted on a searcher appended before this decrement.
        // With an entry of its own, it wakes another worker for the rest;
        // without one, it searches again.
        const bool last = searching_workers.fetch_sub(1, std::memory_order_seq_cst) == 1;
        if (entry != nullptr) {
            if (last && !task_queue.Empty()) kernel::EventSet(queue_event);
            return entry;
        }
        if (!last || task_queue.Empty()) break;
        searching_workers.fetch_add(1, std::memory_order_seq_cst);
        *searching = true;
    }
    OVX_Guard guard(&queue_lock);
    if (stops_owed > 0) {
        // The one signal woke one worker: the next owed stop wakes another.
        if (--stops_owed > 0) kernel::EventSet(queue_event);
        *stop = true;
    }
    return nullptr;
}

void ThreadPoolImpl::WatchForReturningPoster() {
    const int64_t start = OVX_TimeNow();
    if (start - poster_late_at.load(std::memory_order_relaxed) < kLateBackoff) return;
    // The watch is a spin like any other before a sleep: it takes one of the
    // process's spinner places (none on one CPU, none while this thread's
    // spins keep failing), and a poster that does not come back in time
    // counts as a spin that failed.
    if (!spin::TryBeginSpin()) return;
    int64_t looked = start;
    int64_t front_since = start;  // since when the front entry has been there
    uintptr_t front = task_queue.HeadMark();
    for (;;) {
        for (int i = 0; i < kPausesPerClockReading; ++i) spin::CpuRelax();
        const int64_t now = OVX_TimeNow();
        if (now - looked < kWatchLook) continue;
        looked = now;
        // No poster left to wait for, or the watch's end while posters kept
        // coming back in time (a late one ends it below): the spin paid.
        if (returning_posters.load(std::memory_order_acquire) == 0 || now - start >= kWatchLimit) {
            spin::EndSpin(true);
            return;
        }
        const uintptr_t mark = task_queue.HeadMark();
        if (mark != front || task_queue.Empty()) {
            front = mark;  // taken meanwhile, or nothing there: a new front entry starts its grace
            front_since = now;
        } else if (now - front_since >= kPosterGrace) {
            poster_late_at.store(now, std::memory_order_relaxed);
            spin::EndSpin(false);
            return;  // its poster is not coming back soon
        }
    }
}

void ThreadPoolImpl::NoteWorkerPost() {
    WorkerPosts& mine = worker_posts;
    if (mine.pool != this) return;
    ++mine.posts;
    if (mine.posts == 1 && !mine.counted) {
        mine.counted = true;
        returning_posters.fetch_add(1, std::memory_order_seq_cst);
    } else if (mine.posts == 2 && mine.counted) {
        mine.counted = false;
        returning_posters.fetch_sub(1, std::memory_order_seq_cst);
    }
}

void ThreadPoolImpl::Signal() {
    if (kWakeOne) {
        kernel::EventSet(queue_event);
        return;
    }
    queue_signalled.store(true, std::memory_order_seq_cst);
    if (kernel::EventWait(queue_event, 0) != kernel::kWaitSignalled) kernel::EventSet(queue_event);
}

void ThreadPoolImpl::WorkerLoop(ThreadCounters& counters) {
    bool searching = false;  // counted in searching_workers (kWakeOne)
    WorkerPosts& mine = worker_posts;
    mine = WorkerPosts();
    if (kWakeOne) mine.pool = this;
    // No longer counted in returning_posters: about to wait or to end.
    auto gone = [&] {
        if (mine.counted) returning_posters.fetch_sub(1, std::memory_order_seq_cst);
        mine.counted = false;
    };
    // The releases of the entries this worker runs in a row, counted off
    // their block together (a task that posts its successor runs a chain of
    // entries of one block); flushed before the worker sleeps or ends, so an
    // idle pool holds none back and the cache outlives every count.
    ReleaseRun releases;
    for (;;) {
        bool stop = false;
        TaskEntry* entry = kWakeOne ? TakeEntryWakingOne(&stop, &searching) : TakeEntry(&stop);
        if (entry == nullptr) {
            gone();
            releases.Flush();
        }
        if (stop) {
            mine.pool = nullptr;
            return;
        }
        if (entry == nullptr) {
            CountedSleepBegins();
            kernel::EventWait(queue_event, kernel::kInfinite);
            CountedSleepEnds();
            if (kWakeOne) {
                searching_workers.fetch_add(1, std::memory_order_seq_cst);
                searching = true;
            }
            continue;
        }
        stop = entry->task == nullptr;
        RunCountedEntry(counters, entry, &releases);
        // A task that posted once stays counted while its worker takes the
        // next entry; one that did not post is not coming back for anything.
        if (mine.posts != 1) gone();
        mine.posts = 0;
        if (stop) {
            gone();  // the releases of the run are flushed as `releases` goes
            mine.pool = nullptr;
            return;
        }
    }
}

void* ThreadPoolImpl::PostTask(Task* task, bool wait) { return Post(task, wait, /*waitall_stop=*/false); }

void* ThreadPoolImpl::Post(Task* task, bool wait, bool waitall_stop) {
    // A waiting poster releases its entry after the wait, possibly after the
    // pool is gone: such an entry stands alone, outside the cache.
    TaskEntry* entry = wait ? NewTaskEntry(task) : entry_cache.NewEntry(task);
    if (entry == nullptr) {
        WriteRecord(Record::PoolPostTaskNewFailed);
        return nullptr;
    }
    if (wait) AttachWaiter(entry);
    if (!task_queue.Reserve()) return Refuse(entry);  // no room in the queue for the entry
    WriteRecord(Record::PoolPostTaskTrace, static_cast<void*>(task), wait ? "true" : "false");
    // Read before the append: a non-waiting entry may be gone right after it.
    const bool waits = entry->waiter != nullptr;
    if (task != nullptr) StampPost(entry);
    // Fails only when the block that Reserve saw went to other posts and no
    // other could be had (see PoolQueue): then after the trace.
    if (!task_queue.Append(entry, waitall_stop)) return Refuse(entry);
    if (kWakeOne) {
        // A worker that waits for its own entry is not coming back for it.
        if (!waits) NoteWorkerPost();
        // The claim above is a full barrier: a worker counted as searching
        // at this load tests the queue after the claim (see the header).
        if (searching_workers.load(std::memory_order_seq_cst) == 0) kernel::EventSet(queue_event);
    } else if (!queue_signalled.load(std::memory_order_seq_cst)) {
        // The claim above is a full barrier: a worker that resets the event
        // after this load finds the entry when it tests the queue again.
        Signal();
    }
    if (!waits) return entry;
    AwaitTaskEntry(entry);
    return nullptr;
}

void* ThreadPoolImpl::Refuse(TaskEntry* entry) {
    entry->task = nullptr;  // stays with the caller
    DisposeTaskEntry(entry);
    ReleaseTaskEntry(entry);
    WriteRecord(Record::PoolPostTaskNewFailed);
    return nullptr;
}

bool ThreadPoolImpl::AbortTask(void* handle) {
    if (handle == nullptr) return false;
    DiscardCounting counting(&tasks_discarded);
    OVX_Guard guard(&queue_lock);
    // The handle is compared with queued entries, never read through.
    if (!task_queue.Remove(handle)) return false;
    DiscardTaskEntry(static_cast<TaskEntry*>(handle));
    return true;
}

void ThreadPoolImpl::ClearTask() {
    DiscardCounting counting(&tasks_discarded);
    OVX_Guard guard(&queue_lock);
    task_queue.DiscardAll();
}

void ThreadPoolImpl::Waitall(bool clear) {
    if (clear) ClearTask();
    // Every stop is queued before the first join.
    for (Worker* worker = workers_head; worker != nullptr; worker = worker->next) {
        if (Post(nullptr, /*wait=*/false, /*waitall_stop=*/true) != nullptr) continue;
        OVX_Guard guard(&queue_lock);
        ++stops_owed;
        Signal();
    }
    // Join all before destroying any: a worker may still be finishing a stop
    // entry while another has already ended.
    for (Worker* worker = workers_head; worker != nullptr; worker = worker->next) worker->thread.Join();
    OVX_Guard workers_guard(&workers_lock);
    const int64_t now = OVX_TimeNow();
    for (Worker* worker = workers_head; worker != nullptr; worker = worker->next) {
        worker->counters.AddTo(&retired_workers, now);
    }
    retired_workers.running = 0;
    while (workers_head != nullptr) {
        Worker* next = workers_head->next;
        delete workers_head;
        workers_head = next;
    }
    workers_tail = nullptr;
    OVX_Guard guard(&queue_lock);
    stops_owed = 0;  // owed to workers that had already ended on a stop of their own
}

void ThreadPoolImpl::Snapshot(metrics::PoolMetrics* out, metrics::ThreadMetrics* workers, size_t capacity) {
    *out = metrics::PoolMetrics();
    for (size_t i = 0; workers != nullptr && i < capacity; ++i) workers[i] = metrics::ThreadMetrics();
    const int64_t now = OVX_TimeNow();
    OVX_Guard guard(&workers_lock);
    out->total = retired_workers;
    size_t index = 0;
    for (const Worker* worker = workers_head; worker != nullptr; worker = worker->next, ++index) {
        worker->counters.AddTo(&out->total, now);
        if (workers != nullptr && index < capacity) worker->counters.AddTo(&workers[index], now);
        ++out->workers;
    }
    out->tasks_discarded = tasks_discarded.load(std::memory_order_relaxed);
    out->queued = uint32_t(task_queue.ApproximateCount());
}

}  // namespace quorvex
