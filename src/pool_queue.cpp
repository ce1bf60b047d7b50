// PoolQueue: appends, takes, exact removal and block reclamation, under
// the numbered invariants of pool_queue.h.
#include "pool_queue.h"

#include <new>
#include <thread>

#include "platform/spin.h"
#include "task_entry_cache.h"

namespace quorvex {

namespace {

// Positions (I1 in pool_queue.h): a block's slots take positions
// lap * kLap + 0 .. kBlockSlots - 1; the position kBlockSlots of each lap
// stands for "the next block is being linked", during which the end waits.
constexpr uintptr_t kLap = 1024;
constexpr uintptr_t kBlockSlots = kLap - 1;
constexpr uintptr_t kShift = 1;  // counters hold position << kShift
constexpr uintptr_t kOne = uintptr_t(1) << kShift;
constexpr uintptr_t kHasNext = 1;  // in the head's counter: the head's block is not the tail's

// A slot's word: 0 until its post stores the entry; then the entry's
// address (with kStopMark for a Waitall stop); kEmptied once the entry was
// taken or discarded.
constexpr uintptr_t kStopMark = 1;
constexpr uintptr_t kEmptied = 2;
static_assert(alignof(TaskEntry) >= 4, "the low two bits of an entry's address mark slot states");

// A slot's state: kRead once its taker is done with it (0 before).
constexpr uint32_t kRead = 1;

// Positions count modulo 2^(bits - kShift), as the counters do; kLap divides
// that, so a lap never straddles the wrap.
constexpr uintptr_t kPositionMask = ~uintptr_t(0) >> kShift;

uintptr_t Position(uintptr_t index) { return index >> kShift; }
uintptr_t NextPosition(uintptr_t position) { return (position + 1) & kPositionMask; }
uintptr_t NextLap(uintptr_t lap) { return (((lap + 1) * kLap) & kPositionMask) / kLap; }
uintptr_t Offset(uintptr_t index) { return Position(index) % kLap; }

// One round of waiting for a store that another thread makes right after a
// claim: spins at first, then yields, so that a thread preempted in that
// window gets the CPU.
void Pause(int round) {
    if (round < 100) {
        spin::CpuRelax();
    } else {
        std::this_thread::yield();
    }
}

// How long an append that needs a block waits for the spare to come back
// from another append before it gives up: about a millisecond of rounds.
constexpr int kStarvedRounds = 1000;

template <class Ready>
void AwaitStore(Ready ready) {
    for (int round = 0; !ready(); ++round) Pause(round);
}

}  // namespace

struct PoolQueue::Slot {
    std::atomic<uintptr_t> word{0};
    std::atomic<uint32_t> state{0};
};

struct PoolQueue::Block {
    // The slots of consecutive positions lie on different cache lines, so
    // that workers taking them one after another do not share a line.
    Slot& At(uintptr_t offset) { return slots[(offset % 8) * (kLap / 8) + offset / 8]; }
    const Slot& At(uintptr_t offset) const { return slots[(offset % 8) * (kLap / 8) + offset / 8]; }

    // Back to the state of a new block, for another round.
    void Reset() {
        for (Slot& slot : slots) {
            slot.word.store(0, std::memory_order_relaxed);
            slot.state.store(0, std::memory_order_relaxed);
        }
        next.store(nullptr, std::memory_order_relaxed);
    }

    std::atomic<Block*> next{nullptr};
    Block* next_retired = nullptr;
    Slot slots[kLap];

    // (A nested type: it may name the queue's private End.)
    static_assert(alignof(End) == kCacheLine && sizeof(End) == kCacheLine,
                  "each end of the queue has a cache line of its own");
    static_assert((kLap / 8) * sizeof(Slot) >= kCacheLine,
                  "slots of consecutive positions lie on different cache lines");
};

// ---- PoolQueue ----------------------------------------------------------------

PoolQueue::~PoolQueue() {
    delete tail_.spare.load(std::memory_order_acquire);
    // Every block before the head's was freed by its last reader.
    Block* block = head_.block.load(std::memory_order_acquire);
    while (block != nullptr) {
        Block* next = block->next.load(std::memory_order_acquire);
        delete block;
        block = next;
    }
    for (Block* r = retired_.load(std::memory_order_acquire); r != nullptr;) {
        Block* next = r->next_retired;
        delete r;
        r = next;
    }
}

bool PoolQueue::Reserve() {
    if (tail_.spare.load(std::memory_order_acquire) != nullptr) return true;
    Block* block = new (std::nothrow) Block;
    if (block == nullptr) return false;
    Offer(block);
    return true;
}

PoolQueue::Block* PoolQueue::TakeSpare() {
    Block* block = tail_.spare.exchange(nullptr, std::memory_order_acquire);
    return block != nullptr ? block : new (std::nothrow) Block;
}

void PoolQueue::Offer(Block* fresh) {
    Block* none = nullptr;
    if (!tail_.spare.compare_exchange_strong(none, fresh, std::memory_order_release, std::memory_order_relaxed))
        delete fresh;
}

bool PoolQueue::Append(TaskEntry* entry, bool waitall_stop) {
    const uintptr_t word = reinterpret_cast<uintptr_t>(entry) | (waitall_stop ? kStopMark : 0);
    uintptr_t tail = tail_.index.load(std::memory_order_acquire);
    Block* block = tail_.block.load(std::memory_order_acquire);
    Block* next_block = nullptr;  // taken before claiming a block's last slot
    // Rounds without a block: the spare is with another post that tries for
    // the same slot (it uses the block or gives it back at once), or, when
    // more posts than a block holds passed Reserve at the same time, gone.
    int starved = 0;
    for (int spins = 0;; ++spins) {
        const uintptr_t offset = Offset(tail);
        if (offset == kBlockSlots) {  // another post links the next block
            Pause(spins);
            tail = tail_.index.load(std::memory_order_acquire);
            block = tail_.block.load(std::memory_order_acquire);
            continue;
        }
        if (block == nullptr || offset + 1 == kBlockSlots) {
            if (next_block == nullptr) next_block = TakeSpare();
            if (next_block == nullptr) {
                if (++starved > kStarvedRounds) return false;
                Pause(starved);
                tail = tail_.index.load(std::memory_order_acquire);
                block = tail_.block.load(std::memory_order_acquire);
                continue;
            }
        }
        if (block == nullptr) {  // the very first post: the first block
            Block* first = next_block;
            next_block = nullptr;
            // The head's block first: whoever finds a block at the tail and
            // claims a slot there finds it at the head too.
            Block* none = nullptr;
            if (head_.block.compare_exchange_strong(none, first, std::memory_order_seq_cst)) {
                tail_.block.store(first, std::memory_order_seq_cst);
                block = first;
            } else {
                next_block = first;  // another post was first; keep it for later
                Pause(spins);        // until that post stores the tail's block
                tail = tail_.index.load(std::memory_order_acquire);
                block = tail_.block.load(std::memory_order_acquire);
                continue;
            }
        }
        if (tail_.index.compare_exchange_weak(tail, tail + kOne, std::memory_order_seq_cst,
                                              std::memory_order_acquire)) {
            if (offset + 1 == kBlockSlots) {
                // Linked only once the tail has moved on: a take that moves
                // the head into the next block waits for the link, so the
                // head never passes the tail.
                tail_.block.store(next_block, std::memory_order_release);
                tail_.index.store(tail + 2 * kOne, std::memory_order_release);
                block->next.store(next_block, std::memory_order_release);
                next_block = nullptr;
            }
            if (next_block != nullptr) Offer(next_block);  // taken for a claim that another post made
            block->At(offset).word.store(word, std::memory_order_release);
            return true;
        }
        block = tail_.block.load(std::memory_order_acquire);
    }
}

TaskEntry* PoolQueue::Take() {
    for (;;) {
        uintptr_t head = head_.index.load(std::memory_order_acquire);
        Block* block = head_.block.load(std::memory_order_acquire);
        uintptr_t offset;
        uintptr_t new_head;
        for (int spins = 0;; ++spins) {
            offset = Offset(head);
            if (offset == kBlockSlots || block == nullptr) {
                // A take moves the head to the next block, or the first
                // post installs the first block.
                if (block == nullptr && Empty()) return nullptr;
                Pause(spins);
                head = head_.index.load(std::memory_order_acquire);
                block = head_.block.load(std::memory_order_acquire);
                continue;
            }
            new_head = head + kOne;
            if ((new_head & kHasNext) == 0) {
                const uintptr_t tail = tail_.index.load(std::memory_order_seq_cst);
                if (Position(head) == Position(tail)) return nullptr;
                if (Position(head) / kLap != Position(tail) / kLap) new_head |= kHasNext;
            }
            if (head_.index.compare_exchange_weak(head, new_head, std::memory_order_seq_cst,
                                                  std::memory_order_acquire)) {
                break;
            }
            block = head_.block.load(std::memory_order_acquire);
        }
        // The slot at `offset` of `block` is ours.
        if (offset + 1 == kBlockSlots) {
            Block* next = AwaitNext(block);
            uintptr_t next_index = (new_head & ~kHasNext) + kOne;
            if (next->next.load(std::memory_order_relaxed) != nullptr) next_index |= kHasNext;
            head_.block.store(next, std::memory_order_seq_cst);
            head_.index.store(next_index, std::memory_order_seq_cst);
        }
        const uintptr_t word = TakeOut(&block->At(offset));
        DoneWith(block, offset);
        if (word != kEmptied) return reinterpret_cast<TaskEntry*>(word & ~kStopMark);
    }
}

bool PoolQueue::Empty() const {
    const uintptr_t head = head_.index.load(std::memory_order_seq_cst);
    const uintptr_t tail = tail_.index.load(std::memory_order_seq_cst);
    return Position(head) == Position(tail);
}

size_t PoolQueue::ApproximateCount() const {
    const uintptr_t head = Position(head_.index.load(std::memory_order_relaxed));
    const uintptr_t tail = Position(tail_.index.load(std::memory_order_relaxed));
    const uintptr_t span = (tail - head) & kPositionMask;
    if (span > kPositionMask / 2) return 0;  // the head moved past the tail read before it
    // Each lap's last position links to the next block and holds no slot.
    return size_t(span - (head % kLap + span) / kLap);
}

// I4: the claimer's swap; kEmptied back when Remove swapped first.
uintptr_t PoolQueue::TakeOut(Slot* slot) {
    // Read after the claim of the slot (a full barrier), before the slot's
    // word: see I9.
    const bool walk = walking_.load(std::memory_order_seq_cst);
    // The line was last written by the post, often on another CPU: fetched
    // for writing first, so that it comes over once, owned, for the reads
    // below, the store and DoneWith's mark.
    PrefetchForWrite(slot);
    // Once stored, the word never goes back to 0 while the slot is claimed
    // (I4), so plain reads are enough to wait for the post.
    uintptr_t word;
    for (int round = 0; (word = slot->word.load(std::memory_order_acquire)) == 0; ++round) {
        Pause(round);  // the post that claimed the slot has not stored its entry yet
    }
    // A walk may be at the slot: AbortTask may empty it first (then the
    // exchange returns kEmptied).
    if (walk) return slot->word.exchange(kEmptied, std::memory_order_acq_rel);
    // No walk can reach the slot (I9): the word read above is final.
    slot->word.store(kEmptied, std::memory_order_relaxed);
    return word;
}

PoolQueue::Block* PoolQueue::AwaitNext(Block* block) {
    // The post that claimed the block's last slot links the next block right
    // after its claim.
    Block* next = nullptr;
    AwaitStore([&] { return (next = block->next.load(std::memory_order_acquire)) != nullptr; });
    return next;
}

// I6: each slot's mark, and the wait of the one who retires the block.
void PoolQueue::DoneWith(Block* block, uintptr_t offset) {
    if (offset + 1 == kBlockSlots) {
        RetireOnceRead(block);
    } else {
        // Everything this thread did with the slot comes before the mark.
        block->At(offset).state.store(kRead, std::memory_order_release);
    }
}

void PoolQueue::RetireOnceRead(Block* block) {
    // Every other slot was claimed before the last one: its claimer is at
    // most between its claim and its mark (a short window, as the post's
    // store that a take waits for).
    for (uintptr_t offset = 0; offset + 1 < kBlockSlots; ++offset) {
        const Slot& slot = block->At(offset);
        AwaitStore([&] { return slot.state.load(std::memory_order_acquire) == kRead; });
    }
    Retire(block);
}

void PoolQueue::Retire(Block* block) {
    // I7. A walk that began before this load may still be in the block; one that
    // begins after it finds the head beyond the block (the head moved on
    // before the block's last slot was read).
    if (!walking_.load(std::memory_order_seq_cst)) {
        block->Reset();
        Offer(block);  // saves the next block's allocation
        return;
    }
    Block* top = retired_.load(std::memory_order_relaxed);
    do {
        block->next_retired = top;
    } while (!retired_.compare_exchange_weak(top, block, std::memory_order_release, std::memory_order_relaxed));
}

template <class Visit>
void PoolQueue::Walk(Visit visit) {
    walking_.store(true, std::memory_order_seq_cst);  // before the head is read (I7)
    // The head and its block, read consistently: the block changes only while
    // the head's position says "next block being linked".
    uintptr_t head;
    Block* block;
    for (int spins = 0;; ++spins) {
        head = head_.index.load(std::memory_order_seq_cst);
        block = head_.block.load(std::memory_order_seq_cst);
        if (Offset(head) != kBlockSlots && head_.index.load(std::memory_order_seq_cst) == head) break;
        Pause(spins);
    }
    // Read after the head: everything before it was claimed by a post.
    const uintptr_t tail = tail_.index.load(std::memory_order_seq_cst);
    // A claimed slot implies the first block at the head (see Append).
    if (block == nullptr) block = head_.block.load(std::memory_order_seq_cst);
    for (uintptr_t position = Position(head); position != Position(tail); position = NextPosition(position)) {
        const uintptr_t offset = position % kLap;
        if (offset == kBlockSlots) {
            block = AwaitNext(block);  // the tail is beyond: the link is at most being stored
            continue;
        }
        if (visit(block->At(offset).word)) break;
    }
    walking_.store(false, std::memory_order_seq_cst);
    for (Block* r = retired_.exchange(nullptr, std::memory_order_acquire); r != nullptr;) {
        Block* next = r->next_retired;
        delete r;
        r = next;
    }
}

bool PoolQueue::Remove(const void* target) {
    bool removed = false;
    Walk([&](std::atomic<uintptr_t>& slot) {
        uintptr_t word = slot.load(std::memory_order_acquire);
        if ((word & ~kStopMark) != reinterpret_cast<uintptr_t>(target) || word == kEmptied) return false;
        // Found (queued, or just taken: then the exchange below fails).
        if ((word & kStopMark) == 0) removed = slot.compare_exchange_strong(word, kEmptied, std::memory_order_acq_rel);
        return true;
    });
    return removed;
}

void PoolQueue::DiscardAll() {
    // Claims every slot from the head to the tail in one step (I5), as one
    // take would claim one: no worker takes an entry of them meanwhile (a task's
    // destructor run below may free a worker).
    uintptr_t head;
    uintptr_t tail;
    Block* block;
    bool one_block;
    for (int round = 0;; ++round) {
        head = head_.index.load(std::memory_order_seq_cst);
        block = head_.block.load(std::memory_order_seq_cst);
        tail = tail_.index.load(std::memory_order_seq_cst);
        if (Position(head) == Position(tail)) return;
        if (Offset(head) == kBlockSlots || Offset(tail) == kBlockSlots || block == nullptr) {
            Pause(round);  // a block being linked, or the first one being installed
            continue;
        }
        one_block = Position(head) / kLap == Position(tail) / kLap;
        // Within one block the head moves to the tail; beyond it, to the
        // "next block being linked" position of its block first, which holds
        // other takers back until the head is in the tail's block.
        const uintptr_t claim = one_block ? (Position(tail) << kShift) | (head & kHasNext)
                                          : ((Position(head) / kLap) * kLap + kBlockSlots) << kShift;
        if (head_.index.compare_exchange_strong(head, claim, std::memory_order_seq_cst)) break;
    }
    if (!one_block) {
        Block* target = block;
        for (uintptr_t lap = Position(head) / kLap; lap != Position(tail) / kLap; lap = NextLap(lap))
            target = AwaitNext(target);
        uintptr_t index = Position(tail) << kShift;
        if (target->next.load(std::memory_order_acquire) != nullptr) index |= kHasNext;
        head_.block.store(target, std::memory_order_seq_cst);
        head_.index.store(index, std::memory_order_seq_cst);
    }
    for (uintptr_t position = Position(head); position != Position(tail); position = NextPosition(position)) {
        const uintptr_t offset = position % kLap;
        if (offset == kBlockSlots) continue;
        const uintptr_t word = TakeOut(&block->At(offset));
        if (word != kEmptied) DiscardTaskEntry(reinterpret_cast<TaskEntry*>(word & ~kStopMark));
        // Read before the block may be freed.
        Block* next = offset + 1 == kBlockSlots ? AwaitNext(block) : block;
        DoneWith(block, offset);
        block = next;
    }
}

}  // namespace quorvex
