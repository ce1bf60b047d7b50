// TaskEntry operations and the intrusive queue.
#include "task_entry.h"

#include <new>
#include <type_traits>
#include <utility>

#include "quorvex.h"

namespace quorvex {

TaskEntry* NewTaskEntry(Task* task) {
    TaskEntry* entry = new (std::nothrow) TaskEntry;
    if (entry != nullptr) entry->task = task;
    return entry;
}

namespace {

// How many slots ahead of the one it carves a post prefetches.
constexpr int kWriteAhead = 4;

// The shard a thread allocates from: threads are dealt out round robin.
unsigned ThisThreadsShard() {
    static std::atomic<unsigned> next_shard{0};
    thread_local unsigned shard = next_shard.fetch_add(1, std::memory_order_relaxed);
    return shard % TaskEntryCache::kShards;
}

// Gives an empty block back to its shard, or frees it when the shard keeps
// enough of them.
void ReturnEmptyBlock(TaskEntryBlock* block) {
    TaskEntryShard* shard = block->home;
    if (shard->empty_blocks.fetch_add(1, std::memory_order_relaxed) >= TaskEntryShard::kEmptyBlocksKept) {
        shard->empty_blocks.fetch_sub(1, std::memory_order_relaxed);
        delete block;
        return;
    }
    TaskEntryBlock* head = shard->emptied.load(std::memory_order_relaxed);
    do {
        block->next_empty = head;
    } while (!shard->emptied.compare_exchange_weak(head, block, std::memory_order_release,
                                                   std::memory_order_relaxed));
}

// Counts `count` entries of the block off; the last of them empties it.
void CountOff(TaskEntryBlock* block, int count) {
    if (block->unreleased.fetch_sub(count, std::memory_order_acq_rel) == count) ReturnEmptyBlock(block);
}

void FreeBlocks(TaskEntryBlock* block) {
    while (block != nullptr) {
        TaskEntryBlock* next = block->next_empty;
        delete block;
        block = next;
    }
}

}  // namespace

TaskEntryCache::~TaskEntryCache() {
    for (TaskEntryShard& shard : shards_) {
        if (shard.block != nullptr) CountOff(shard.block, TaskEntryBlock::kEntries - shard.carved);
        FreeBlocks(shard.spare_blocks);
        FreeBlocks(shard.emptied.load(std::memory_order_acquire));
    }
}

TaskEntryBlock* TaskEntryCache::EmptyBlock(TaskEntryShard& shard) {
    if (shard.spare_blocks == nullptr) shard.spare_blocks = shard.emptied.exchange(nullptr, std::memory_order_acquire);
    TaskEntryBlock* block = shard.spare_blocks;
    if (block != nullptr) {
        shard.spare_blocks = block->next_empty;
        shard.empty_blocks.fetch_sub(1, std::memory_order_relaxed);
        // Every entry of it was released (acquire above): it is ours alone.
        block->unreleased.store(TaskEntryBlock::kEntries, std::memory_order_relaxed);
        return block;
    }
    block = new (std::nothrow) TaskEntryBlock;
    if (block != nullptr) block->home = &shard;
    return block;
}

TaskEntry* TaskEntryCache::NewEntry(Task* task) {
    TaskEntryShard& shard = shards_[ThisThreadsShard()];
    if (shard.taking.exchange(true, std::memory_order_acquire)) return NewTaskEntry(task);
    if (shard.block == nullptr) {
        shard.block = EmptyBlock(shard);
        shard.carved = 0;
    }
    TaskEntry* entry = nullptr;
    if (shard.block != nullptr) {
        // The entries a few posts ahead were last written by the thread
        // that released them: fetch their line for writing now, so that a
        // later post does not wait for it.
        if (shard.carved + kWriteAhead < TaskEntryBlock::kEntries) {
            PrefetchForWrite(shard.block->Slot(shard.carved + kWriteAhead));
        }
        entry = new (shard.block->Slot(shard.carved)) TaskEntry;
        entry->slot = uint8_t(shard.carved++);
        entry->task = task;
        // Fully handed out: from now on only its entries' releases hold it.
        if (shard.carved == TaskEntryBlock::kEntries) shard.block = nullptr;
    }
    shard.taking.store(false, std::memory_order_release);
    return entry;
}

static_assert(std::is_trivially_destructible<TaskEntry>::value, "block entries are never destroyed one by one");

void ReleaseTaskEntry(TaskEntry* entry) {
    if (TaskEntryBlock* block = BlockOf(entry)) {
        CountOff(block, 1);
    } else {
        delete entry;
    }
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
        // Without a waiter nothing is left to dispose of: the entry is
        // released without another write, so that its line goes back to the
        // next poster of its block clean.
        if (entry->waiter == nullptr) {
            ReleaseTaskEntry(entry);
            return;
        }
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

TaskEntry* TaskQueue::PopFront() {
    TaskEntry* entry = head_;
    if (entry == nullptr) return nullptr;
    head_ = entry->next;
    if (head_ == nullptr) tail_ = nullptr;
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
