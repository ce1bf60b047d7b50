// TaskEntryCache: carving, release and reuse of entry blocks (C1-C6 in
// task_entry_cache.h), and ReleaseTaskEntry, which counts an entry off its
// block.
#include "task_entry_cache.h"

#include <cstdint>
#include <new>
#include <type_traits>

#include "platform/thread_exit.h"

namespace quorvex {

namespace {

// How many slots ahead of the one it carves a post prefetches.
constexpr int kWriteAhead = 4;

// Where a thread allocates from: its place, one per thread and the same in
// every cache. Where a thread's end can give a place back
// (platform::kThreadExitHook), each of the first kOwnedShards shards belongs
// to at most one living thread at a time, which allocates from it without
// the try-lock, since no other thread touches its allocating half (C3). A
// thread claims a free one at its first post and its end gives it back;
// a thread that finds none free, or cannot have its end give it back,
// shares the last shard with the others, under `taking`. Elsewhere threads
// are dealt out round robin over all the shards, each under its `taking`.
constexpr unsigned kOwnedShards = TaskEntryCache::kShards - 1;
constexpr unsigned kSharedShard = TaskEntryCache::kShards - 1;
static_assert(kOwnedShards < 32, "the free owned shards fit a 32-bit mask");

// A place: the shard, with kOwnedPlace when the thread owns it.
constexpr unsigned kOwnedPlace = 0x100;
constexpr unsigned kShardOfPlace = 0xFF;
static_assert(TaskEntryCache::kShards <= int(kShardOfPlace), "a place names every shard");

// Bit i set: owned shard i is free. A claim acquires and a return releases,
// so that an owner's last writes to its shards happen before the next
// owner's first.
std::atomic<uint32_t> free_owned_shards{(1u << kOwnedShards) - 1};

// 0: not chosen yet; 1 + the place otherwise. Trivial, so that it stays
// readable until the thread is gone: a post made after the place was given
// back (from a later destructor of the ending thread) finds the shared
// shard.
thread_local unsigned this_threads_place = 0;

// Called at the end of a thread that owns a place, with 1 + its shard.
void GiveBackPlace(void* value) {
    const unsigned shard = unsigned(reinterpret_cast<uintptr_t>(value) - 1);
    this_threads_place = 1 + kSharedShard;
    free_owned_shards.fetch_or(1u << shard, std::memory_order_release);
}
platform::ThreadExitSlot place_return(&GiveBackPlace);

// Where the search for a free owned shard starts: after the one claimed
// last, so that threads that come one after another are dealt out round
// robin, and a thread that starts when an earlier one has ended meets a
// fresh shard where there is one, as every fresh thread did before.
std::atomic<unsigned> next_owned_shard{0};

unsigned ChooseThisThreadsPlace() {
    if (!platform::kThreadExitHook) {
        static std::atomic<unsigned> next_shard{0};
        const unsigned shard = next_shard.fetch_add(1, std::memory_order_relaxed) % TaskEntryCache::kShards;
        this_threads_place = 1 + shard;
        return shard;
    }
    unsigned place = kSharedShard;
    uint32_t free = free_owned_shards.load(std::memory_order_relaxed);
    while (free != 0) {
        unsigned pick = next_owned_shard.load(std::memory_order_relaxed) % kOwnedShards;
        while ((free & (1u << pick)) == 0) pick = (pick + 1) % kOwnedShards;
        if (free_owned_shards.compare_exchange_weak(free, free & ~(1u << pick), std::memory_order_acquire,
                                                    std::memory_order_relaxed)) {
            next_owned_shard.store(pick + 1, std::memory_order_relaxed);
            if (place_return.Set(reinterpret_cast<void*>(uintptr_t(1 + pick)))) {
                place = kOwnedPlace | pick;
            } else {
                // Nothing would give it back: the thread shares instead.
                free_owned_shards.fetch_or(1u << pick, std::memory_order_release);
            }
            break;
        }
    }
    this_threads_place = 1 + place;
    return place;
}

inline unsigned ThisThreadsPlace() {
    const unsigned chosen = this_threads_place;
    return chosen != 0 ? chosen - 1 : ChooseThisThreadsPlace();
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
    const unsigned place = ThisThreadsPlace();
    TaskEntryShard& shard = shards_[place & kShardOfPlace];
    const bool shared = (place & kOwnedPlace) == 0;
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
