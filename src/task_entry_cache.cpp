// TaskEntryCache: carving, release and reuse of entry blocks (C1-C6 in
// task_entry_cache.h), and ReleaseTaskEntry, which counts an entry off its
// block.
#include "task_entry_cache.h"

#include <new>
#include <type_traits>

namespace quorvex {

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

void ReleaseRun::Add(TaskEntry* entry) {
    TaskEntryBlock* block = BlockOf(entry);
    if (block == nullptr) {
        delete entry;
        return;
    }
    if (block != block_) {
        Flush();
        block_ = block;
    }
    ++count_;
}

void ReleaseRun::Flush() {
    if (block_ != nullptr) CountOff(block_, count_);
    block_ = nullptr;
    count_ = 0;
}

}  // namespace quorvex
