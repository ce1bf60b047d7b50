// TimerQueue: arming, cancelling and firing timers; and LoopTimer, the
// exported handle over one timer record.
#include "timer_queue.h"

#include <new>

#include "records.h"
#include "quorvex_timer.h"
#include "threadloopImpl.h"

namespace quorvex {

namespace {

// Delays and periods are given in milliseconds, as for PostDelayTask, and
// clamped to the same longest delay.
int64_t Microseconds(unsigned long milliseconds) {
    unsigned long long clamped = milliseconds;
    if (clamped > 0xFFFFFFFFull) clamped = 0xFFFFFFFFull;
    return int64_t(clamped) * 1000;
}

}  // namespace

void TimerQueue::Release() {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

TimerRecord* TimerQueue::NewRecord(Task* task) {
    TimerRecord* record = new (std::nothrow) TimerRecord;
    if (record == nullptr) return nullptr;
    {
        OVX_Guard guard(&timer_lock);
        if (loop_ != nullptr) {
            try {
                // Room for every live record: arming never allocates.
                heap_.reserve(records_ + 1);
                ++records_;
                record->task = task;
                record->queue = this;
                AddRef();
                return record;
            } catch (...) {
            }
        }
    }
    delete record;
    return nullptr;
}

bool TimerQueue::Arm(TimerRecord* record, int64_t delay, int64_t period) {
    // Rounded up: the timer never fires before the whole delay has passed.
    const int64_t deadline = OVX_DueTimeAfter(delay);
    ThreadLoopImpl* wake = nullptr;
    {
        OVX_Guard guard(&timer_lock);
        if (loop_ == nullptr) return false;
        // The loop's sleep is bounded by the earliest deadline (this record's
        // own, if it is the earliest): only an earlier one needs a wake-up.
        const int64_t earliest = heap_.empty() ? 0 : heap_[0]->deadline;
        ++record->generation;
        if (record->heap_index != TimerRecord::kNotQueued) {
            Remove(record);
        } else {
            record->references.fetch_add(1, std::memory_order_relaxed);  // the heap's
        }
        record->deadline = deadline;
        record->period = period;
        record->sequence = next_sequence_++;
        Push(record);
        if (earliest == 0 || deadline < earliest) wake = loop_;
    }
    // Arming never overlaps the loop's destruction (the same rule as posts),
    // so the loop is still there.
    if (wake != nullptr) wake->WakeForTimer();
    return true;
}

bool TimerQueue::Cancel(TimerRecord* record) {
    bool pending = false;
    bool drop_heap_reference = false;
    {
        OVX_Guard guard(&timer_lock);
        pending = record->heap_index != TimerRecord::kNotQueued ||
                  (record->firing && record->period > 0 && record->generation == record->fire_generation);
        ++record->generation;
        if (record->heap_index != TimerRecord::kNotQueued) {
            Remove(record);
            drop_heap_reference = true;
        }
    }
    if (drop_heap_reference) ReleaseRecord(record);
    return pending;
}

bool TimerQueue::IsArmed(TimerRecord* record) {
    OVX_Guard guard(&timer_lock);
    return record->heap_index != TimerRecord::kNotQueued ||
           (record->firing && record->period > 0 && record->generation == record->fire_generation);
}

void TimerQueue::Drop(TimerRecord* record) {
    Cancel(record);
    ReleaseRecord(record);
}

bool TimerQueue::RunDue(int64_t now, uint64_t before_sequence) {
    TimerRecord* record;
    uint64_t generation;
    ThreadLoopImpl* loop;
    {
        OVX_Guard guard(&timer_lock);
        if (heap_.empty()) return false;
        record = heap_[0];
        if (record->deadline > now || record->sequence >= before_sequence) return false;
        Remove(record);  // the heap's reference now belongs to this firing
        record->firing = true;
        generation = record->fire_generation = record->generation;
        loop = loop_;
    }
    // A due timer needs no wake-up, so nothing else has sent off what the
    // loop thread's handlers started just before; it leaves before the task
    // runs, as it does before an ordinary task.
    if (loop != nullptr) {
        if (CLoopPump* pump = loop->CurrentPump()) pump->SubmitHeldIOBeforeUnannouncedTask();
    }
    record->task->Execute();
    bool rearmed = false;
    {
        OVX_Guard guard(&timer_lock);
        record->firing = false;
        // A repeating timer comes round again unless Arm or Cancel intervened
        // (Arm has queued it already; Cancel wants it stopped) or the loop is
        // being taken down. A round missed entirely is skipped, not made up.
        if (record->generation == generation && record->period > 0 && loop_ != nullptr) {
            const int64_t later = OVX_TimeNow();
            record->deadline += record->period;
            if (record->deadline <= later) record->deadline = OVX_DueTimeAfter(record->period);
            record->sequence = next_sequence_++;
            Push(record);
            rearmed = true;
        }
    }
    if (!rearmed) ReleaseRecord(record);
    return true;
}

bool TimerQueue::RunDueAtRefill() {
    if (!refill_active_) {
        refill_now_ = OVX_TimeNow();
        {
            OVX_Guard guard(&timer_lock);
            refill_sequence_ = next_sequence_;
        }
        refill_active_ = true;
    }
    if (RunDue(refill_now_, refill_sequence_)) return true;
    refill_active_ = false;
    return false;
}

int64_t TimerQueue::EarliestDeadline() {
    OVX_Guard guard(&timer_lock);
    return heap_.empty() ? 0 : heap_[0]->deadline;
}

void TimerQueue::Close() {
    std::vector<TimerRecord*> disarmed;
    {
        OVX_Guard guard(&timer_lock);
        loop_ = nullptr;
        for (TimerRecord* record : heap_) {
            record->heap_index = TimerRecord::kNotQueued;
            ++record->generation;
        }
        disarmed.swap(heap_);
        armed_count_.store(0, std::memory_order_relaxed);
    }
    // Outside the lock: a record whose handle is gone destroys its task here.
    for (TimerRecord* record : disarmed) ReleaseRecord(record);
}

void TimerQueue::ReleaseRecord(TimerRecord* record) {
    if (record->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    try {
        delete record->task;
    } catch (...) {
        // A throwing task destructor must not take the timer queue with it.
    }
    {
        OVX_Guard guard(&timer_lock);
        --records_;
    }
    delete record;
    Release();  // the record's reference to this queue
}

// ---- heap -------------------------------------------------------------------

bool TimerQueue::Earlier(const TimerRecord* a, const TimerRecord* b) {
    if (a->deadline != b->deadline) return a->deadline < b->deadline;
    return a->sequence < b->sequence;
}

void TimerQueue::Place(TimerRecord* record, size_t index) {
    heap_[index] = record;
    record->heap_index = index;
}

void TimerQueue::Push(TimerRecord* record) {
    heap_.push_back(record);  // never allocates: room was reserved by NewRecord
    record->heap_index = heap_.size() - 1;
    SiftUp(record->heap_index);
    armed_count_.store(heap_.size(), std::memory_order_relaxed);
}

void TimerQueue::Remove(TimerRecord* record) {
    const size_t index = record->heap_index;
    TimerRecord* last = heap_.back();
    heap_.pop_back();
    record->heap_index = TimerRecord::kNotQueued;
    if (last != record) {
        Place(last, index);
        SiftDown(index);
        SiftUp(last->heap_index);
    }
    armed_count_.store(heap_.size(), std::memory_order_relaxed);
}

void TimerQueue::SiftUp(size_t index) {
    TimerRecord* record = heap_[index];
    while (index > 0) {
        const size_t parent = (index - 1) / 2;
        if (!Earlier(record, heap_[parent])) break;
        Place(heap_[parent], index);
        index = parent;
    }
    Place(record, index);
}

void TimerQueue::SiftDown(size_t index) {
    TimerRecord* record = heap_[index];
    const size_t size = heap_.size();
    for (;;) {
        size_t child = 2 * index + 1;
        if (child >= size) break;
        if (child + 1 < size && Earlier(heap_[child + 1], heap_[child])) ++child;
        if (!Earlier(heap_[child], record)) break;
        Place(heap_[child], index);
        index = child;
    }
    Place(record, index);
}

// ---- LoopTimer ------------------------------------------------------------------

LoopTimer::LoopTimer(ThreadLoop& loop, Task* task) : impl(nullptr) {
    if (task == nullptr) return;
    TimerQueue* queue = loop.impl != nullptr ? loop.impl->Timers() : nullptr;
    if (queue != nullptr) impl = queue->NewRecord(task);
    if (impl != nullptr) return;
    WriteRecord(Record::NewLoopTimerFailed);
    // The timer took the task: without a timer to run it, it ends here.
    try {
        delete task;
    } catch (...) {
    }
}

LoopTimer::~LoopTimer() { Close(); }

void LoopTimer::Close() {
    if (impl == nullptr) return;
    TimerRecord* record = impl;
    impl = nullptr;
    record->queue->Drop(record);
}

bool LoopTimer::Arm(unsigned long delay_milliseconds, unsigned long period_milliseconds) {
    return impl != nullptr && impl->queue->Arm(impl, Microseconds(delay_milliseconds), Microseconds(period_milliseconds));
}

bool LoopTimer::Cancel() { return impl != nullptr && impl->queue->Cancel(impl); }

bool LoopTimer::IsArmed() { return impl != nullptr && impl->queue->IsArmed(impl); }

}  // namespace quorvex
