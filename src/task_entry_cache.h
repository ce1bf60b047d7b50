// TaskEntryCache: where a loop or the pool gets the entries of its
// non-waiting posts, carved from blocks that are kept for reuse once all
// their entries are released (ReleaseTaskEntry), under the invariants C1-C6
// below; and the block helpers the consumers prefetch with.
#ifndef QUORVEX_TASK_ENTRY_CACHE_H
#define QUORVEX_TASK_ENTRY_CACHE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "task_entry.h"

namespace quorvex {

struct TaskEntryShard;

// A run of entries allocated at once. `unreleased` counts the entries not
// yet released, those not yet handed out included; the release that brings
// it to 0 gives the block back to its shard (or frees it when the shard
// already keeps enough empty blocks). Only an empty block is handed out
// again, so no entry is ever in two hands.
//
// Layout: the block starts on a cache line (it is over-aligned, so `new`
// gives it a line boundary), the counter, which consumers change at every
// release, shares its line only with `home` and `next_empty` (read and
// written by the last release alone), and the entries begin on the next
// line, so that no release of one entry pulls the line of another entry
// away from the thread that writes it.
struct alignas(kCacheLine) TaskEntryBlock {
    static constexpr int kEntries = 64;
    std::atomic<int> unreleased{kEntries};
    TaskEntryShard* home = nullptr;          // the shard it goes back to
    TaskEntryBlock* next_empty = nullptr;    // link in its shard's lists of empty blocks
    alignas(kCacheLine) unsigned char storage[kEntries * sizeof(TaskEntry)];

    void* Slot(int index) { return storage + index * sizeof(TaskEntry); }
};
static_assert(TaskEntryBlock::kEntries < TaskEntry::kAlone, "every slot index fits an entry's slot field");
static_assert(alignof(TaskEntryBlock) == kCacheLine, "a block starts on a cache line");
static_assert(offsetof(TaskEntryBlock, storage) == kCacheLine, "the counter's line holds no entry");
static_assert(offsetof(TaskEntryBlock, next_empty) + sizeof(TaskEntryBlock*) <= kCacheLine,
              "the block's header fits its first line");
static_assert(kCacheLine % alignof(TaskEntry) == 0 && sizeof(TaskEntry) % alignof(TaskEntry) == 0,
              "every entry carved from the storage is aligned");

// The block an entry was carved from, or null for an entry allocated alone.
inline TaskEntryBlock* BlockOf(const TaskEntry* entry) {
    if (entry->slot == TaskEntry::kAlone) return nullptr;
    const unsigned char* storage =
        reinterpret_cast<const unsigned char*>(entry) - size_t(entry->slot) * sizeof(TaskEntry);
    return const_cast<TaskEntryBlock*>(
        reinterpret_cast<const TaskEntryBlock*>(storage - offsetof(TaskEntryBlock, storage)));
}

// Starts fetching the line at `address` for writing: on x86 with prefetchw,
// so that the line arrives owned and the store that follows needs no second
// trip to the core that wrote it last (elsewhere a plain prefetch). Never
// faults, whatever the address.
inline void PrefetchForWrite(const void* address) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __asm__ __volatile__("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
#else
    __builtin_prefetch(address, 1);
#endif
}

// Starts fetching, for writing, every line of `entry`'s block below it
// (nothing for an entry allocated alone): a run of posts taken newest first
// runs down through its block, and the misses overlap instead of coming one
// by one. Returns the block, so that a caller walking such a run fetches
// each block once.
inline const TaskEntryBlock* PrefetchEntriesBelow(const TaskEntry* entry) {
    const TaskEntryBlock* block = BlockOf(entry);
    if (block == nullptr) return nullptr;
    // Downwards from the entry: the walk needs the nearest lines first.
    for (const unsigned char* line = reinterpret_cast<const unsigned char*>(entry); line > block->storage;) {
        line = line - block->storage > 64 ? line - 64 : block->storage;
        PrefetchForWrite(line);
    }
    return block;
}

// One shard of a TaskEntryCache. The allocating half belongs to the shard's
// owner (C3): the one living thread whose place it is, or, in a shard that
// threads share, the holder of `taking`, a try-lock that never blocks (a
// thread that finds it held allocates its entry alone): the block being
// carved and a private list of empty blocks. The releasing half, on a cache
// line of its own, is a stack of blocks that became empty, pushed by any
// thread without a lock and taken whole by the owner (an exchange, so no
// ABA).
//
// Layout: each half starts a cache line (the shard is over-aligned) and
// fits it, so that releasing threads, which write `emptied` and
// `empty_blocks`, never touch the line that the allocating thread writes at
// every post, and the shards of one cache never share a line.
struct alignas(kCacheLine) TaskEntryShard {
    static constexpr int kEmptyBlocksKept = 16;

    std::atomic<bool> taking{false};
    int carved = 0;                          // the owner's (C3): entries of `block` handed out
    TaskEntryBlock* block = nullptr;         // the owner's; null once fully handed out
    TaskEntryBlock* spare_blocks = nullptr;  // the owner's: empty blocks taken from `emptied`
    alignas(kCacheLine) std::atomic<TaskEntryBlock*> emptied{nullptr};  // blocks whose last entry was released
    std::atomic<int> empty_blocks{0};  // blocks in `emptied` and `spare_blocks`
};
static_assert(offsetof(TaskEntryShard, emptied) == kCacheLine, "the releasing half starts the second line");
static_assert(offsetof(TaskEntryShard, spare_blocks) + sizeof(TaskEntryBlock*) <= kCacheLine,
              "the allocating half fits the first line");
static_assert(sizeof(TaskEntryShard) == 2 * kCacheLine, "a shard is two whole lines");

// Where one owner (a loop or the pool) gets the entries of its non-waiting
// posts. An entry is carved from a block of kEntries, so consecutive posts
// lie side by side in memory, which the consuming thread reads in order.
// The entries are released one by one on whatever thread; a block whose
// entries are all released is kept for reuse (up to kEmptyBlocksKept per
// shard, the rest is freed), so a post in a steady stream costs no
// allocator call at all.
//
// A post's allocation fails exactly when no block has room, none is kept
// empty and the allocator gives nothing for a new one: a fresh cache has
// none, so the failure paths of a post stay reachable. Posting threads are
// spread over the shards. Where a thread's end can give it back
// (platform/thread_exit.h), a thread has a shard of its own while it lives,
// as long as one of the first kShards - 1 is free, so that its posts need no
// read-modify-write here; the threads beyond share the last. Elsewhere
// threads are dealt out round robin over all the shards. Where threads
// share a shard, one that meets another allocates its entry alone.
// Thread-safe; never blocks.
//
// Every entry of the cache must be released before the cache is destroyed.
// An entry that goes back to a waiting poster must not come from here (the
// poster releases it after its wait, possibly after the owner is gone): a
// waiting post allocates its entry alone, with NewTaskEntry.
//
// Invariants:
//   C1 A block is in exactly one place: being carved (its shard's `block`),
//      handed out whole (every entry carved; only its entries' releases
//      hold it), on its shard's `emptied` stack, on its `spare_blocks` list,
//      or freed.
//   C2 `unreleased` is kEntries minus the entries released; entries not yet
//      carved count as unreleased (the cache's destructor counts them off).
//      The release that brings it to 0 is the last access to the block
//      through an entry: it alone gives the block back (acquire-release, so
//      every entry's last write happens before the block is reused).
//   C3 `carved`, `block` and `spare_blocks` are read and written only by the
//      shard's owner. A place (a shard index, the same in every cache) that
//      a thread owns belongs to that one living thread: it claims the place
//      at its first post with an acquiring read-modify-write and its end
//      gives it back with a releasing one, so consecutive owners are
//      ordered, and it takes no lock. The place stays with the process, not
//      with a cache: a thread that ends with entries still queued leaves
//      its shards' blocks to the next owner (the entries are counted off
//      them as usual, C2), and a cache destroyed while the thread lives
//      takes only its own shards. In a shard that threads share the owner
//      is the holder of `taking` (taken with an acquiring exchange, given
//      back with a releasing store); a thread that finds it held does not
//      wait: it allocates its entry alone.
//   C4 `emptied` is pushed by any thread (a compare-and-swap with release)
//      and only ever taken whole (an acquiring exchange) by the shard's
//      owner (C3): no element is popped alone, so the stack has no ABA.
//   C5 `empty_blocks` counts the blocks on `emptied` and `spare_blocks`; a
//      release reserves its place by incrementing before it pushes and
//      frees the block instead (giving the place back) when the count was
//      already kEmptyBlocksKept, so a shard never keeps more.
//   C6 A block is handed out again only once it is empty (C2): no entry is
//      ever in two hands, and resetting its counter needs no ordering (the
//      shard's owner has it alone).
class TaskEntryCache {
public:
    static constexpr int kShards = 8;

    TaskEntryCache() = default;
    // Frees every block; all their entries have been released.
    ~TaskEntryCache();
    TaskEntryCache(const TaskEntryCache&) = delete;
    TaskEntryCache& operator=(const TaskEntryCache&) = delete;

    // A fresh entry for task (all other fields cleared), or null; never throws.
    TaskEntry* NewEntry(Task* task);

private:
    // An empty block for the shard, or null. Caller is the shard's owner (C3).
    static TaskEntryBlock* EmptyBlock(TaskEntryShard& shard);

    // The shards start on a line boundary (they are over-aligned, and so is
    // the cache and its owner), so the first shard, which a poster writes at
    // every post, is off the line of whatever precedes the cache in its
    // owner (in a loop: the vtable pointer that the loop thread reads for
    // every task).
    TaskEntryShard shards_[kShards];
};
static_assert(alignof(TaskEntryCache) == kCacheLine, "the cache's first shard starts a line of its own");

// The releases of one consuming thread that runs entries in a row (a loop
// thread): consecutive entries of one block are counted off it together,
// one read-modify-write of the block's counter for the run instead of one
// per entry. A count held back only delays the block's return to its
// shard, never hastens it: an idle consumer holds back at most one block,
// whose poster then carves another. The owner flushes before the cache
// that carved the entries goes. One thread only.
class ReleaseRun {
public:
    ReleaseRun() = default;
    ~ReleaseRun() { Flush(); }
    ReleaseRun(const ReleaseRun&) = delete;
    ReleaseRun& operator=(const ReleaseRun&) = delete;

    // Releases the entry, now (an entry allocated alone) or with the run.
    void Add(TaskEntry* entry);
    // Counts the held-back releases off their block.
    void Flush();

private:
    TaskEntryBlock* block_ = nullptr;
    int count_ = 0;
};

}  // namespace quorvex

#endif  // QUORVEX_TASK_ENTRY_CACHE_H
