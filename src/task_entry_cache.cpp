// TaskEntryCache: carving, release and reuse of entry blocks (C1-C6 in
// task_entry_cache.h), and ReleaseTaskEntry, which counts an entry off its
// block.
#include "task_entry_cache.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>

namespace quorvex {

namespace {

// How many slots ahead of the one it carves a post prefetches.
constexpr int kWriteAhead = 4;

// Which shard a thread allocates from. Each of the first kOwnedShards shards
// (of every cache) belongs to at most one living thread at a time: its owner
// allocates from it without the try-lock, since no other thread touches its
// allocating half. A thread claims a free one at its first post and gives
// it back when it ends; a thread that finds none free shares the last shard
// with the others, under `taking`.
constexpr unsigned kOwnedShards = TaskEntryCache::kShards - 1;
constexpr unsigned kSharedShard = TaskEntryCache::kShards - 1;
static_assert(kOwnedShards < 32, "the free owned shards fit a 32-bit mask");

// Bit i set: owned shard i is free. A claim acquires and a return releases,
// so an owner's last writes to its shards happen before the next owner's
// first.
std::atomic<uint32_t> free_owned_shards{(1u << kOwnedShards) - 1};

// 0: not chosen yet; 1 + the shard otherwise. Trivial, so that it stays
// readable after the thread's destructors ran (a post from a later
// destructor of the thread finds the shared shard).
thread_local unsigned this_threads_shard = 0;

// Gives the thread's owned shard back when the thread ends.
struct OwnedShardReturn {
    unsigned shard = kSharedShard;
    ~OwnedShardReturn() {
        this_threads_shard = 1 + kSharedShard;
        if (shard != kSharedShard) free_owned_shards.fetch_or(1u << shard, std::memory_order_release);
    }
};
thread_local OwnedShardReturn owned_shard_return;

// Where the search for a free owned shard starts: after the one claimed
// last, so that threads that come one after another are dealt out round
// robin, as a thread that meets a shard of its own in a fresh state finds a
// cache as a fresh thread always did.
std::atomic<unsigned> next_owned_shard{0};

unsigned ChooseThisThreadsShard() {
    uint32_t free = free_owned_shards.load(std::memory_order_relaxed);
    unsigned shard = kSharedShard;
    while (free != 0) {
        unsigned pick = next_owned_shard.load(std::memory_order_relaxed) % kOwnedShards;
        while ((free & (1u << pick)) == 0) pick = (pick + 1) % kOwnedShards;
        if (free_owned_shards.compare_exchange_weak(free, free & ~(1u << pick), std::memory_order_acquire,
                                                    std::memory_order_relaxed)) {
            shard = pick;
            next_owned_shard.store(pick + 1, std::memory_order_relaxed);
            owned_shard_return.shard = shard;
            break;
        }
    }
    this_threads_shard = 1 + shard;
    return shard;
}

inline unsigned ThisThreadsShard() {
    const unsigned chosen = this_threads_shard;
    return chosen != 0 ? chosen - 1 : ChooseThisThreadsShard();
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
    const unsigned index = ThisThreadsShard();
    TaskEntryShard& shard = shards_[index];
    const bool shared = index == kSharedShard;
    if (shared && shard.taking.exchange(true, std::memory_order_acquire)) return NewTaskEntry(task);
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
    if (shared) shard.taking.store(false, std::memory_order_release);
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
