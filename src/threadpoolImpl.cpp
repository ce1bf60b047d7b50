// ThreadPoolImpl: workers, posting, abort, clear and the restartable stop.
#include "threadpoolImpl.h"

#include <new>
#include <thread>

#include "platform/records.h"
#include "platform/spin.h"

namespace quorvex {

namespace {

// The links of the queue (its head and the entries' next fields) are written
// by posters (outside any lock) and read by the thread that holds the pool's
// lock, so they are accessed atomically here. The release store publishes
// the entry's fields with the link.
TaskEntry* LoadLink(TaskEntry* const* link) { return __atomic_load_n(link, __ATOMIC_ACQUIRE); }
void StoreLink(TaskEntry** link, TaskEntry* entry) { __atomic_store_n(link, entry, __ATOMIC_RELEASE); }

// Waits until a poster has written `link`. The poster is between two
// instructions, so this takes nanoseconds unless it was preempted there;
// then the spin gives way to the scheduler.
TaskEntry* AwaitLink(TaskEntry* const* link) {
    for (int spins = 0;; ++spins) {
        TaskEntry* entry = LoadLink(link);
        if (entry != nullptr) return entry;
        if (spins < 100) {
            spin::CpuRelax();
        } else {
            std::this_thread::yield();
        }
    }
}

}  // namespace

// ---- PoolQueue ----------------------------------------------------------------

bool PoolQueue::Append(TaskEntry* entry) {
    entry->next = nullptr;  // not yet shared
    TaskEntry* prev = tail_.exchange(entry, std::memory_order_seq_cst);
    StoreLink(prev == nullptr ? &head_ : &prev->next, entry);
    return prev == nullptr;
}

void PoolQueue::Unlink(TaskEntry** link, TaskEntry* prev, TaskEntry* node) {
    TaskEntry* next = LoadLink(&node->next);
    if (next == nullptr) {
        // node looks last. A poster writes only the link it found by its
        // swap (the next of the old tail, or head_ when tail_ was null),
        // so `link` is ours while tail_ is node.
        StoreLink(link, nullptr);
        TaskEntry* expected = node;
        if (tail_.compare_exchange_strong(expected, prev, std::memory_order_seq_cst)) return;
        // A poster swapped node out of tail_ and is linking behind it.
        next = AwaitLink(&node->next);
    }
    StoreLink(link, next);
    // node->next keeps its stale value: Append clears it before reuse.
}

TaskEntry* PoolQueue::PopFront() {
    TaskEntry* first = LoadLink(&head_);
    if (first == nullptr) {
        if (Empty()) return nullptr;
        first = AwaitLink(&head_);  // queued, its link not yet written
    }
    Unlink(&head_, nullptr, first);
    // The next pop reads the new front's link: start fetching its line now
    // (a prefetch never faults, whatever the address).
    __builtin_prefetch(LoadLink(&head_));
    return first;
}

bool PoolQueue::Remove(const void* target) {
    // Entries behind `last` were appended after the call began.
    const TaskEntry* last = tail_.load(std::memory_order_acquire);
    if (last == nullptr) return false;
    TaskEntry* prev = nullptr;
    for (TaskEntry** link = &head_;; link = &prev->next) {
        TaskEntry* node = LoadLink(link);
        if (node == nullptr) node = AwaitLink(link);  // before last: a link is owed
        if (node == target) {
            if (node->waitall_stop) return false;
            Unlink(link, prev, node);
            return true;
        }
        if (node == last) return false;
        prev = node;
    }
}

void PoolQueue::DiscardAll() {
    const TaskEntry* last = tail_.load(std::memory_order_acquire);
    if (last == nullptr) return;
    for (;;) {
        TaskEntry* node = PopFront();
        const bool was_last = node == last;  // compared before a discard may free it
        DiscardTaskEntry(node);
        if (was_last) return;
    }
}

// ---- ThreadPoolImpl -------------------------------------------------------------

void* ThreadPoolImpl::operator new(std::size_t size) {
    // Room for the alignment and for the address of the block, kept just
    // below the aligned start.
    constexpr std::size_t kAlign = alignof(ThreadPoolImpl);
    char* block = static_cast<char*>(::operator new(size + kAlign));
    char* aligned = block + (kAlign - reinterpret_cast<uintptr_t>(block) % kAlign);
    reinterpret_cast<char**>(aligned)[-1] = block;
    return aligned;
}

void ThreadPoolImpl::operator delete(void* memory) noexcept {
    ::operator delete(reinterpret_cast<char**>(memory)[-1]);
}

ThreadPoolImpl::ThreadPoolImpl()
    : queue_event(kernel::EventCreate(/*manual_reset=*/true, /*initially_signalled=*/false)) {}

ThreadPoolImpl::~ThreadPoolImpl() {
    try {
        Waitall(/*clear=*/true);
    } catch (...) {
    }
    ClearTask();  // surplus stop entries, posts that raced the stop
    if (queue_event != nullptr) kernel::EventClose(queue_event);
    queue_event = nullptr;
}

uint32_t ThreadPoolImpl::WorkerCallback(void* pool) {
    static_cast<ThreadPoolImpl*>(pool)->WorkerLoop();
    return 0;
}

bool ThreadPoolImpl::Start() {
    for (uint32_t i = 0; i < max_thread_size; ++i) {
        Worker* worker = new (std::nothrow) Worker;
        if (worker == nullptr) {
            WriteRecord(Record::PoolNewWorkerFailed);
            continue;
        }
        if (!worker->thread.Start(WorkerCallback, this)) {
            WriteRecord(Record::PoolWorkerStartFailed);
            delete worker;
            continue;
        }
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
    TakeRequest request;
    uintptr_t state = take_state.load(std::memory_order_relaxed);
    for (;;) {
        if ((state & kServing) == 0) {
            if (take_state.compare_exchange_weak(state, state | kServing, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
                ServeAsServer(&request);
                break;
            }
        } else {
            request.next = reinterpret_cast<TakeRequest*>(state & ~kServing);
            if (take_state.compare_exchange_weak(state, reinterpret_cast<uintptr_t>(&request) | kServing,
                                                 std::memory_order_release, std::memory_order_relaxed)) {
                AwaitServed(&request);
                break;
            }
        }
    }
    *stop = request.stop;
    return request.entry;
}

void ThreadPoolImpl::AwaitServed(TakeRequest* request) {
    for (int spins = 1; !request->served.load(std::memory_order_acquire); ++spins) {
        if (spins % kServerChecks == 0) {
            uintptr_t state = take_state.load(std::memory_order_relaxed);
            if ((state & kServing) == 0 &&
                take_state.compare_exchange_strong(state, state | kServing, std::memory_order_acquire)) {
                ServeAsServer(nullptr);  // the request is in the stack it serves
                continue;
            }
        }
        if (spins >= kServedSpins) {
            OVX_Guard guard(&queue_lock);
            // Holding the lock, no server is halfway through a batch: the
            // request is served or still in the stack.
            if (!request->served.load(std::memory_order_acquire)) ServeWaiting();
            continue;
        }
        spin::CpuRelax();
    }
}

void ThreadPoolImpl::Serve(TakeRequest* request) {
    request->entry = task_queue.PopFront();
    if (request->entry != nullptr) return;
    if (stops_owed > 0) {
        --stops_owed;  // the event stays signalled for the other owed stops
        request->stop = true;
        return;
    }
    kernel::EventReset(queue_event);
    // A post that appended to the empty queue before the reset may have
    // signalled already: signal again for it.
    if (!task_queue.Empty()) kernel::EventSet(queue_event);
}

void ThreadPoolImpl::ServeWaiting() {
    const uintptr_t state = take_state.fetch_and(kServing, std::memory_order_acquire);
    for (TakeRequest* request = reinterpret_cast<TakeRequest*>(state & ~kServing); request != nullptr;) {
        TakeRequest* next = request->next;  // read first: once served, the request is gone
        __builtin_prefetch(next, /*for writing=*/1);
        Serve(request);
        request->served.store(true, std::memory_order_release);
        request = next;
    }
}

void ThreadPoolImpl::ServeAsServer(TakeRequest* own) {
    for (int round = 1;; ++round) {
        {
            OVX_Guard guard(&queue_lock);
            if (own != nullptr) Serve(own);  // its own first, then the waiting ones
            own = nullptr;
            ServeWaiting();
        }
        uintptr_t idle = kServing;
        if (take_state.compare_exchange_strong(idle, 0, std::memory_order_release, std::memory_order_relaxed))
            return;
        if (round == kServeRounds) {
            take_state.fetch_and(~kServing, std::memory_order_release);  // a waiter takes over
            return;
        }
    }
}

void ThreadPoolImpl::WorkerLoop() {
    for (;;) {
        bool stop = false;
        TaskEntry* entry = TakeEntry(&stop);
        if (stop) return;
        if (entry == nullptr) {
            kernel::EventWait(queue_event, kernel::kInfinite);
            continue;
        }
        stop = entry->task == nullptr;
        FinishTaskEntry(entry);
        if (stop) return;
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
    entry->waitall_stop = waitall_stop;
    if (wait) AttachWaiter(entry);
    WriteRecord(Record::PoolPostTaskTrace, static_cast<void*>(task), wait ? "true" : "false");
    // Read before the append: a non-waiting entry may be gone right after it.
    const bool waits = entry->waiter != nullptr;
    // Only the post that makes the queue non-empty signals: while entries
    // are queued the event stays signalled (see the header).
    if (task_queue.Append(entry)) {
        if (kernel::EventWait(queue_event, 0) != kernel::kWaitSignalled) kernel::EventSet(queue_event);
    }
    if (!waits) return entry;
    AwaitTaskEntry(entry);
    return nullptr;
}

bool ThreadPoolImpl::AbortTask(void* handle) {
    if (handle == nullptr) return false;
    OVX_Guard guard(&queue_lock);
    // The handle is compared with queued entries, never read through.
    if (!task_queue.Remove(handle)) return false;
    DiscardTaskEntry(static_cast<TaskEntry*>(handle));
    return true;
}

void ThreadPoolImpl::ClearTask() {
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
        kernel::EventSet(queue_event);
    }
    // Join all before destroying any: a worker may still be finishing a stop
    // entry while another has already ended.
    for (Worker* worker = workers_head; worker != nullptr; worker = worker->next) worker->thread.Join();
    while (workers_head != nullptr) {
        Worker* next = workers_head->next;
        delete workers_head;
        workers_head = next;
    }
    workers_tail = nullptr;
    OVX_Guard guard(&queue_lock);
    stops_owed = 0;  // owed to workers that had already ended on a stop of their own
}

}  // namespace quorvex
