// TimerQueue: the deadline-ordered timers of one loop, beside its four task
// queues. LoopTimer (quorvex_timer.h) is the handle applications hold.
//
// A timer record carries one task whose Execute runs on the loop thread at
// each firing. Records sit in a binary min-heap keyed by (deadline, sequence),
// so the timer due first fires first and timers due together fire in the
// order they were armed. The loop consults the heap at two points of its
// dispatch: before each refill of its work batch (so a due timer waits for at
// most one batch of ordinary tasks, however steadily they arrive) and beside
// its delayed work (so a loop with nothing else to do fires timers on time);
// the earliest deadline bounds the pump's sleep.
//
// Ownership: a record is reference counted. The handle holds one reference;
// the heap holds one while the record is armed, handed to the loop thread for
// the duration of a firing. The record and its task are destroyed when the
// last reference goes, on whichever thread drops it, with no lock held. The
// heap's storage is reserved when a record is created, so arming never
// allocates.
//
// Threads and locks: Arm, Cancel, IsArmed and Drop from any thread; RunDue,
// EarliestDeadline and the refill snapshot on the loop thread. timer_lock
// guards the heap and every record's scheduling fields; it is never held
// while a task runs or is destroyed, never while the pump is woken, and never
// together with the loop's queue_lock.
#ifndef QUORVEX_TIMER_QUEUE_H
#define QUORVEX_TIMER_QUEUE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ovx.h"

namespace quorvex {

class Task;
class ThreadLoopImpl;
class TimerQueue;

struct TimerRecord {
    static constexpr size_t kNotQueued = ~size_t(0);

    Task* task = nullptr;           // owned; destroyed with the record
    TimerQueue* queue = nullptr;    // a counted reference; the queue outlives its records
    std::atomic<int> references{1};  // the handle's, plus the heap's while armed or firing

    // ---- guarded by queue->timer_lock ----
    int64_t deadline = 0;           // library clock, microseconds
    int64_t period = 0;             // microseconds; 0: fires once per Arm
    uint64_t sequence = 0;          // arming order, breaks ties between equal deadlines
    size_t heap_index = kNotQueued;
    bool firing = false;            // the loop thread is running its task now
    uint64_t generation = 0;        // changed by every Arm and Cancel
    uint64_t fire_generation = 0;   // generation when the current firing began
};

class TimerQueue {
public:
    explicit TimerQueue(ThreadLoopImpl* loop) : loop_(loop) {}

    void AddRef() { references_.fetch_add(1, std::memory_order_relaxed); }
    void Release();

    // Creates a disarmed record owning task, or returns null (nothing
    // allocated is left behind; task is not touched) when memory runs out
    // or the loop is gone.
    TimerRecord* NewRecord(Task* task);

    // Any thread. Arm (re)schedules the record delay microseconds from now,
    // repeating every period microseconds when period > 0; a pending firing
    // is replaced. False when the loop is gone. Cancel removes any pending
    // firing; true when one was pending (also the next round of a repeating
    // timer whose task runs now). IsArmed: a firing is pending.
    bool Arm(TimerRecord* record, int64_t delay, int64_t period);
    bool Cancel(TimerRecord* record);
    bool IsArmed(TimerRecord* record);
    // The handle lets go: cancels, then drops the handle's reference.
    void Drop(TimerRecord* record);

    // ---- loop thread ----
    // True while some record is armed; one relaxed load.
    bool HasArmed() const { return armed_count_.load(std::memory_order_relaxed) != 0; }
    // Runs the first record due at `now` and armed before `before_sequence`;
    // true when one ran.
    bool RunDue(int64_t now, uint64_t before_sequence);
    // The refill check: runs one timer due by a clock reading taken when the
    // current batch ended; false once none is left by that reading, which
    // ends the check for this refill. Timers armed or re-armed meanwhile wait
    // for the next refill, so a refill always comes.
    bool RunDueAtRefill();
    // The earliest armed deadline, or 0.
    int64_t EarliestDeadline();

    // Loop destruction, after the loop thread was joined: disarms every
    // record (releasing the heap's references) and refuses later arming.
    void Close();

    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

private:
    ~TimerQueue() = default;

    // Heap primitives, under timer_lock.
    void Push(TimerRecord* record) OVX_REQUIRES(timer_lock);
    void Remove(TimerRecord* record) OVX_REQUIRES(timer_lock);
    void SiftUp(size_t index) OVX_REQUIRES(timer_lock);
    void SiftDown(size_t index) OVX_REQUIRES(timer_lock);
    void Place(TimerRecord* record, size_t index) OVX_REQUIRES(timer_lock);
    static bool Earlier(const TimerRecord* a, const TimerRecord* b);

    // Drops one reference of record; the last destroys its task and the record.
    void ReleaseRecord(TimerRecord* record);

    std::atomic<int> references_{1};  // the loop's, plus one per record
    std::atomic<size_t> armed_count_{0};

    OVX_Mutex timer_lock;
    // ---- guarded by timer_lock ----
    ThreadLoopImpl* loop_ OVX_GUARDED_BY(timer_lock);   // null once the loop is gone
    std::vector<TimerRecord*> heap_ OVX_GUARDED_BY(timer_lock);
    size_t records_ OVX_GUARDED_BY(timer_lock) = 0;      // live records; heap_ has room for all
    uint64_t next_sequence_ OVX_GUARDED_BY(timer_lock) = 1;

    // ---- loop thread only ----
    bool refill_active_ = false;
    int64_t refill_now_ = 0;
    uint64_t refill_sequence_ = 0;
};

}  // namespace quorvex

#endif  // QUORVEX_TIMER_QUEUE_H
