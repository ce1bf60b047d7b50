// TaskEntry operations and the intrusive queue.
#include "task_entry.h"

#include <new>
#include <utility>

#include "quorvex.h"

namespace quorvex {

TaskEntry* NewTaskEntry(Task* task) {
    TaskEntry* entry = new (std::nothrow) TaskEntry;
    if (entry != nullptr) entry->task = task;
    return entry;
}

namespace {

// The shard a thread allocates from: threads are dealt out round robin.
unsigned ThisThreadsShard() {
    static std::atomic<unsigned> next_shard{0};
    thread_local unsigned shard = next_shard.fetch_add(1, std::memory_order_relaxed);
    return shard % TaskEntryCache::kShards;
}

// Frees a chain of entries linked through next.
void FreeChain(TaskEntry* entry) {
    while (entry != nullptr) {
        TaskEntry* next = entry->next;
        delete entry;
        entry = next;
    }
}

}  // namespace

TaskEntryCache::~TaskEntryCache() {
    for (TaskEntryShard& shard : shards_) {
        FreeChain(shard.spare);
        FreeChain(shard.free_head.load(std::memory_order_acquire));
    }
}

TaskEntry* TaskEntryCache::NewEntry(Task* task) {
    TaskEntryShard& shard = shards_[ThisThreadsShard()];
    TaskEntry* entry = nullptr;
    if (!shard.taking.exchange(true, std::memory_order_acquire)) {
        if (shard.spare == nullptr) shard.spare = shard.free_head.exchange(nullptr, std::memory_order_acquire);
        entry = shard.spare;
        if (entry != nullptr) shard.spare = entry->next;
        shard.taking.store(false, std::memory_order_release);
    }
    if (entry != nullptr) {
        *entry = TaskEntry();
        entry->home = &shard;
    } else {
        entry = new (std::nothrow) TaskEntry;
        if (entry == nullptr) return nullptr;
        // Beyond its bound the shard lets the entry go back to the allocator.
        if (shard.owned.fetch_add(1, std::memory_order_relaxed) < kEntriesPerShard) {
            entry->home = &shard;
        } else {
            shard.owned.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    entry->task = task;
    return entry;
}

void ReleaseTaskEntry(TaskEntry* entry) {
    TaskEntryShard* shard = entry->home;
    if (shard == nullptr) {
        delete entry;
        return;
    }
    // A push only: entries leave the list solely by the exchange above.
    TaskEntry* head = shard->free_head.load(std::memory_order_relaxed);
    do {
        entry->next = head;
    } while (!shard->free_head.compare_exchange_weak(head, entry, std::memory_order_release,
                                                     std::memory_order_relaxed));
}

void AttachWaiter(TaskEntry* entry) {
    WaitEventHolder* holder = new (std::nothrow) WaitEventHolder;
    if (holder == nullptr) return;
    holder->event = kernel::EventCreate(/*manual_reset=*/true, /*initially_signalled=*/false);
    if (holder->event == nullptr) {
        // Without an event nobody could hand the entry back: post as a
        // non-waiting post instead.
        delete holder;
        return;
    }
    entry->waiter = holder;
}

namespace {

// Destroys a task that is still attached, absorbing what its destructor throws.
void DestroyTask(TaskEntry* entry) {
    Task* task = entry->task;
    entry->task = nullptr;
    if (task == nullptr) return;
    try {
        delete task;
    } catch (...) {
        // A throwing task destructor must not take the queue down with it.
    }
}

// Hands a waiting post's entry back to its poster, who wakes and releases
// it (nothing here touches the entry after the signal); releases any other.
void HandBackOrRelease(TaskEntry* entry);

}  // namespace

void DisposeTaskEntry(TaskEntry* entry) {
    if (entry->waiter != nullptr) {
        kernel::EventClose(entry->waiter->event);
        delete entry->waiter;
        entry->waiter = nullptr;
    }
    DestroyTask(entry);
}

namespace {

void HandBackOrRelease(TaskEntry* entry) {
    if (entry->waiter != nullptr) {
        // The poster frees it to the allocator: by the time it wakes, the
        // owner and its cache may already be gone (a destroyed loop wakes
        // the posters of the entries it discards).
        if (entry->home != nullptr) {
            entry->home->owned.fetch_sub(1, std::memory_order_relaxed);
            entry->home = nullptr;
        }
        kernel::EventSet(entry->waiter->event);  // the entry now belongs to the poster
        return;
    }
    DisposeTaskEntry(entry);
    ReleaseTaskEntry(entry);
}

}  // namespace

void FinishTaskEntry(TaskEntry* entry) {
    if (entry->task != nullptr) {
        entry->task->Execute();
        entry->task = nullptr;  // Execute may have freed the task: only the entry is written.
    }
    HandBackOrRelease(entry);
}

void DiscardTaskEntry(TaskEntry* entry) {
    DestroyTask(entry);  // the waiter stays: a waiting poster reads it
    HandBackOrRelease(entry);
}

void AwaitTaskEntry(TaskEntry* entry) {
    kernel::EventWait(entry->waiter->event, kernel::kInfinite);
    DisposeTaskEntry(entry);  // the task is detached by now: releases event and holder
    ReleaseTaskEntry(entry);
}

void TaskQueue::PushBack(TaskEntry* entry) {
    entry->next = nullptr;
    if (tail_ == nullptr) {
        head_ = entry;
    } else {
        tail_->next = entry;
    }
    tail_ = entry;
    ++size_;
}

TaskEntry* TaskQueue::PopFront() {
    TaskEntry* entry = head_;
    if (entry == nullptr) return nullptr;
    head_ = entry->next;
    if (head_ == nullptr) tail_ = nullptr;
    entry->next = nullptr;
    --size_;
    return entry;
}

void TaskQueue::Swap(TaskQueue& other) {
    std::swap(head_, other.head_);
    std::swap(tail_, other.tail_);
    std::swap(size_, other.size_);
}

bool TaskQueue::Remove(const void* target) {
    TaskEntry* previous = nullptr;
    for (TaskEntry* entry = head_; entry != nullptr; previous = entry, entry = entry->next) {
        if (entry != target) continue;
        if (previous == nullptr) {
            head_ = entry->next;
        } else {
            previous->next = entry->next;
        }
        if (tail_ == entry) tail_ = previous;
        entry->next = nullptr;
        --size_;
        return true;
    }
    return false;
}

void TaskQueue::DiscardAll() {
    TaskEntry* entry = head_;
    head_ = tail_ = nullptr;
    size_ = 0;
    while (entry != nullptr) {
        TaskEntry* next = entry->next;  // read first: a discarded entry may be freed at once
        DiscardTaskEntry(entry);
        entry = next;
    }
}

}  // namespace quorvex
