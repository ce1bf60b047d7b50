// TaskQueue: the intrusive first-in-first-out list of entries that the
// queues of a loop are built of.
#ifndef QUORVEX_TASK_QUEUE_H
#define QUORVEX_TASK_QUEUE_H

#include <cstddef>

#include "task_entry.h"

namespace quorvex {

// A first-in-first-out list threaded through the entries' next links:
// constant time at both ends, no allocation, constant-time exchange. Not
// synchronised; the owner's lock guards it.
class TaskQueue {
public:
    TaskQueue() = default;
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    bool empty() const { return head_ == nullptr; }
    size_t size() const { return size_; }
    TaskEntry* front() const { return head_; }

    void PushBack(TaskEntry* entry);
    // Appends a chain first..last of `count` entries linked through next.
    void PushBackChain(TaskEntry* first, TaskEntry* last, size_t count);
    TaskEntry* PopFront();
    void Swap(TaskQueue& other);
    // Unlinks entry if it is queued here; a linear scan. True when found.
    bool Remove(const void* entry);
    // Discards every entry from front to back (DiscardTaskEntry).
    void DiscardAll();
    // Calls visit(entry) for each entry, front to back; visit must not
    // change the queue.
    template <typename Visit>
    void ForEach(Visit visit) const {
        for (const TaskEntry* entry = head_; entry != nullptr; entry = entry->next) visit(entry);
    }

private:
    TaskEntry* head_ = nullptr;
    TaskEntry* tail_ = nullptr;
    size_t size_ = 0;
};

}  // namespace quorvex

#endif  // QUORVEX_TASK_QUEUE_H
