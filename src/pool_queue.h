// PoolQueue: the thread pool's lock-free first-in-first-out queue of
// entries (ThreadPoolImpl in threadpoolImpl.h is its one owner). Design
// notes: docs/internals/pool.md.
#ifndef QUORVEX_POOL_QUEUE_H
#define QUORVEX_POOL_QUEUE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "task_entry.h"

namespace quorvex {

// The pool's first-in-first-out queue of entries: a sequence of slots in
// blocks of kBlockSlots, with one position counter at each end. Posting
// claims the next slot at the tail with one compare-and-swap of the tail
// counter and then stores the entry into it; taking claims the slot at the
// head with one compare-and-swap of the head counter and then takes the
// entry out of it. Neither end takes a lock, and the slots of a deep queue
// are found by position, not through the entries, so a take touches no line
// that the previous take has to write first.
//
// Order: the order of the tail claims is the queue's order, and takes claim
// the head in that order.
//
// Exact removal: a slot's word holds the entry until one thread swaps it
// out: the worker that claimed the slot (the entry is taken) or, under the
// owner's lock, Remove (the entry is discarded; the worker that later claims
// the slot skips it). Remove walks from the head to the tail it read on
// entry, so it sees every entry whose post has returned and that no worker
// has taken. DiscardAll claims everything from the head to the tail in one
// compare-and-swap, as one take claims one slot, so that no worker takes one
// of those entries while it discards them (a discarded task's destructor may
// free a worker).
//
// Blocks of kBlockSlots slots are linked as the tail moves on, taken from one
// spare block that a post secures before it claims (Reserve), and recycled
// by the claimer of a block's last slot once the others are done with
// (I6-I8); a claimer waits briefly for the store that follows another
// thread's claim (see docs/internals/pool.md).
//
// Invariants (the code cites them by number):
//   I1 Position encoding. A counter holds its position shifted left by one;
//      positions count modulo 2^(bits - 1). Position lap * kLap + k names
//      slot k (0 <= k < kBlockSlots) of that lap's block; k == kBlockSlots
//      means "moving into the next block": while an end shows it, only the
//      thread that put it there moves that end (the post that claimed the
//      block's last slot, the take that claimed it, or DiscardAll), and
//      every other claimer at that end waits.
//   I2 The head's low bit (kHasNext) is set only while the tail is in a
//      later block than the head: every slot from the head to the end of the
//      head's block has been claimed by a post, so a take claims one without
//      reading the tail.
//   I3 The head never passes the tail. A take or DiscardAll claims only
//      positions below the tail it read (or below the end of the head's
//      block under I2); a block's successor is linked only after the tail
//      has left the block, and the head moves into it only through the link.
//   I4 A slot's word goes 0 -> entry (the post that claimed it at the tail,
//      once) -> kEmptied (one swap, by exactly one of: the thread that
//      claimed it at the head, in Take or DiscardAll through TakeOut; or
//      Remove under the owner's lock). So each appended entry leaves the
//      queue exactly once, and a claimed slot whose entry was removed is
//      skipped by its taker. Where no walk can reach the slot (I9) the
//      claimer's swap is a read and a plain store: nobody else writes the
//      word any more.
//   I5 Every position is claimed at the head exactly once: by one take's
//      compare-and-swap of the head, or by DiscardAll's, which claims the
//      whole run from the head to the tail it read.
//   I6 Who retires a block: each of its slots is done with once its claimer
//      has taken it out and marked it read (DoneWith, a releasing store). The
//      claimer of the last slot, which moved the head out of the block first,
//      retires it: it waits until every other slot of the block is marked
//      (each was claimed before the last one, so its claimer is at most
//      between its claim and its mark), then calls Retire; nothing reads the
//      block's slots after that.
//   I7 When no walk can see a retired block: Retire runs after the head left
//      the block (I6). A walk (Remove) sets walking_ before it reads the
//      head, Retire reads walking_ after the head moved on, both sequentially
//      consistent: either Retire sees the walk, and the block waits in
//      retired_ until a walk ends (or the destructor) frees it, or the walk
//      reads a head beyond the block and never reaches it. Walks never
//      overlap (the owner's lock), so one flag is enough. DiscardAll is no
//      walk: it reads a block's link before its own DoneWith of the block's
//      last slot, and nothing of the block after it.
//   I8 At most one spare block: Reserve before a post claims anything, and
//      Offer frees a second one. A block that is Reset and offered is no
//      longer linked from any block the head or a walk can reach (I6, I7).
//   I9 When a claimer needs no atomic swap: a walk (Remove) sets walking_
//      before it reads the head and visits only positions from that head on;
//      a claimer reads walking_ after its claim of the head, both
//      sequentially consistent. If the claimer reads false, every walk that
//      sets walking_ later reads a head beyond the claimed slot and never
//      visits it, and every earlier walk has ended (walks never overlap), its
//      swaps visible to the claimer through its clearing of walking_. Only
//      when it reads true may a walk swap the word too, and the claimer
//      swaps it as in I4.
class PoolQueue {
public:
    PoolQueue() = default;
    // Frees the blocks. Nothing may be queued any more.
    ~PoolQueue();
    PoolQueue(const PoolQueue&) = delete;
    PoolQueue& operator=(const PoolQueue&) = delete;

    // Any thread, no lock. Makes sure that a block is at hand for the next
    // append that fills one; false when it cannot be allocated.
    bool Reserve();
    // Any thread, no lock. Appends entry; false (nothing queued) when a new
    // block was needed and could not be allocated, which after a Reserve
    // happens only if more appends than a block holds passed their Reserve
    // at the same time. A stop entry that Waitall queues is marked so that
    // Remove never takes it away.
    bool Append(TaskEntry* entry, bool waitall_stop);
    // Any thread, no lock. Takes the front entry; null when the queue is
    // empty.
    TaskEntry* Take();
    // True when every claimed slot has been taken (a full barrier first).
    bool Empty() const;
    // The number of claimed slots not yet taken, read without a barrier: a
    // claim or take in progress may or may not be counted. Any thread.
    size_t ApproximateCount() const;
    // Any thread, no lock. The head's counter, which changes with every
    // take: a watcher that reads the same value twice knows that no entry
    // was taken in between. A hint only: no ordering with anything else.
    uintptr_t HeadMark() const { return head_.index.load(std::memory_order_relaxed); }

    // ---- with the owner's lock held ----
    // Unlinks the queued entry at address `target`; true when found. Compares
    // addresses only, never reads through target. A stop entry that Waitall
    // queued is never removed: a stale handle may equal its address, and the
    // worker it is meant for would then never end.
    bool Remove(const void* target);
    // Discards (DiscardTaskEntry) every entry queued before the call, from
    // front to back. Entries appended meanwhile stay queued.
    void DiscardAll();

    struct Slot;
    struct Block;

private:
    // Position counters hold the slot's position shifted left by one; the
    // head's low bit says that the head's block is not the tail's (so a take
    // needs not read the tail to know the queue is not empty).
    struct alignas(kCacheLine) End {
        std::atomic<uintptr_t> index{0};
        std::atomic<Block*> block{nullptr};
        // Tail only: a block ready for the append that fills the tail's
        // block (new, or one that the takers are done with, reset).
        std::atomic<Block*> spare{nullptr};
    };

    // Calls visit(word) for the word of every claimed slot from the head to
    // the tail, with blocks kept alive meanwhile; stops when visit returns
    // true.
    template <class Visit>
    void Walk(Visit visit);
    // Recycles a block whose every slot is done with as the spare, or keeps
    // it for the running walk.
    void Retire(Block* block);
    // The spare block, taken; or a new one; null when none can be had.
    Block* TakeSpare();
    // Makes a new or reset block the spare, or frees it when there is one.
    void Offer(Block* fresh);
    // Waits for the slot's post to store its entry, then empties the slot;
    // returns what it held (kEmptied: AbortTask discarded the entry). Right
    // after the caller's claim of the slot at the head (I9).
    uintptr_t TakeOut(Slot* slot);
    // The block after `block`, once the post that claimed its last slot has
    // linked it.
    static Block* AwaitNext(Block* block);
    // After a slot's entry was taken out: marks the slot read, or, for the
    // block's last slot, retires the block once every slot is (I6).
    void DoneWith(Block* block, uintptr_t offset);
    // Waits until every slot of the block but the last is marked read, then
    // retires it.
    void RetireOnceRead(Block* block);

    End tail_;  // posters' end, on a line of its own
    End head_;  // takers' end, on a line of its own
    // Set while Remove or DiscardAll walks; blocks done with meanwhile wait
    // in `retired_`.
    std::atomic<bool> walking_{false};
    std::atomic<Block*> retired_{nullptr};
};

}  // namespace quorvex

#endif  // QUORVEX_POOL_QUEUE_H
