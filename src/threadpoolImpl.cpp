// ThreadPoolImpl: workers, posting, abort, clear and the restartable stop.
#include "threadpoolImpl.h"

#include <new>

#include "platform/records.h"

namespace quorvex {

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

void ThreadPoolImpl::WorkerLoop() {
    for (;;) {
        kernel::EventWait(queue_event, kernel::kInfinite);
        TaskEntry* entry;
        {
            OVX_Guard guard(&queue_lock);
            // Another worker may have emptied the queue since the wake-up.
            if (kernel::EventWait(queue_event, 0) != kernel::kWaitSignalled) continue;
            if (task_queue.empty()) {
                if (stops_owed > 0) {
                    if (--stops_owed == 0) kernel::EventReset(queue_event);
                    return;
                }
                kernel::EventReset(queue_event);
                continue;
            }
            entry = task_queue.PopFront();
            if (task_queue.empty() && stops_owed == 0) kernel::EventReset(queue_event);
        }
        const bool stop = entry->task == nullptr;
        FinishTaskEntry(entry);
        if (stop) return;
    }
}

void* ThreadPoolImpl::PostTask(Task* task, bool wait) { return Post(task, wait, /*waitall_stop=*/false); }

void* ThreadPoolImpl::Post(Task* task, bool wait, bool waitall_stop) {
    TaskEntry* entry = NewTaskEntry(task);
    if (entry == nullptr) {
        WriteRecord(Record::PoolPostTaskNewFailed);
        return nullptr;
    }
    entry->waitall_stop = waitall_stop;
    if (wait) AttachWaiter(entry);
    WriteRecord(Record::PoolPostTaskTrace, static_cast<void*>(task), wait ? "true" : "false");
    // Read before the append: a non-waiting entry may be gone right after it.
    const bool waits = entry->waiter != nullptr;
    {
        OVX_Guard guard(&queue_lock);
        task_queue.PushBack(entry);
        if (kernel::EventWait(queue_event, 0) != kernel::kWaitSignalled) kernel::EventSet(queue_event);
    }
    if (!waits) return entry;
    AwaitTaskEntry(entry);
    return nullptr;
}

bool ThreadPoolImpl::AbortTask(void* handle) {
    if (handle == nullptr) return false;
    OVX_Guard guard(&queue_lock);
    // The handle is compared with queued entries, never read through. A stale
    // handle may equal the address of a stop entry that Waitall queued since:
    // that entry is refused, or a worker would never be told to stop and the
    // join would wait for it for good.
    for (const TaskEntry* entry = task_queue.front(); entry != handle; entry = entry->next) {
        if (entry == nullptr) return false;
    }
    if (static_cast<const TaskEntry*>(handle)->waitall_stop) return false;
    task_queue.Remove(handle);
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
