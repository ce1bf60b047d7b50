// TaskQueue: the intrusive first-in-first-out list of entries.
#include "task_queue.h"

#include <utility>

namespace quorvex {

// The chain must hold at least one entry, and `count` is taken as given, not checked against the
// links.
void TaskQueue::PushBackChain(TaskEntry* first, TaskEntry* last, size_t count) {
    last->next = nullptr;
    if (tail_ == nullptr) {
        head_ = first;
    } else {
        tail_->next = first;
    }
    tail_ = last;
    size_ += count;
}

void TaskQueue::PushBack(TaskEntry* entry) { PushBackChain(entry, entry, 1); }

// The popped entry keeps its old next link; PushBackChain overwrites the link of the last entry it
// appends.
TaskEntry* TaskQueue::PopFront() {
    TaskEntry* entry = head_;
    if (entry == nullptr) return nullptr;
    head_ = entry->next;
    // Otherwise the next push would link behind the popped entry and leave head_ null.
    if (head_ == nullptr) tail_ = nullptr;
    --size_;
    return entry;
}

void TaskQueue::Swap(TaskQueue& other) {
    std::swap(head_, other.head_);
    std::swap(tail_, other.tail_);
    std::swap(size_, other.size_);
}

// `target` is only compared as an address, never dereferenced.
bool TaskQueue::Remove(const void* target) {
    TaskEntry* previous = nullptr;
    for (TaskEntry* entry = head_; entry != nullptr; previous = entry, entry = entry->next) {
        if (entry != target) continue;
        if (previous == nullptr) {
            head_ = entry->next;
        } else {
            previous->next = entry->next;
        }
        // Removing C from A, B, C makes B the tail; removing a sole entry leaves both ends null.
        if (tail_ == entry) tail_ = previous;
        entry->next = nullptr;
        --size_;
        return true;
    }
    return false;
}

void TaskQueue::DiscardAll() {
    TaskEntry* entry = head_;
    // The queue is already empty and consistent before the first entry is discarded.
    head_ = tail_ = nullptr;
    size_ = 0;
    while (entry != nullptr) {
        TaskEntry* next = entry->next;  // read first: a discarded entry may be freed at once
        DiscardTaskEntry(entry);
        entry = next;
    }
}

}  // namespace quorvex
