// Tasks, threads and handles shared by the Microsoft-ABI test programs.
#pragma once

#include <windows.h>

#include "harness.h"
#include "quorvex.h"

namespace msvc_test {

// Calls the virtual function in `slot` of the object's vftable directly, as
// code compiled against the slot tables (not against this header) would.
#if defined(_M_IX86)
#define MSVC_TEST_THISCALL __thiscall
#else
#define MSVC_TEST_THISCALL
#endif
template <class Result, class... Args>
Result CallSlot(void* object, int slot, Args... args) {
    typedef Result(MSVC_TEST_THISCALL * Function)(void*, Args...);
    void** vftable = *static_cast<void***>(object);
    return reinterpret_cast<Function>(vftable[slot])(object, args...);
}

// The vftable an object points to.
inline void** VftableOf(void* object) { return *static_cast<void***>(object); }

// An export of quorvex.dll by its decorated name, or null.
inline void* QuorvexExport(const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("quorvex.dll"), name));
}

// Values appended by tasks in the order they ran, with the time of each.
class Sequence {
public:
    static constexpr int kMax = 32;
    void Append(int value) {
        AcquireSRWLockExclusive(&lock_);
        if (count_ < kMax) {
            times_[count_] = harness::NowMicroseconds();
            values_[count_++] = value;
        }
        ReleaseSRWLockExclusive(&lock_);
    }
    int Count() {
        AcquireSRWLockExclusive(&lock_);
        const int count = count_;
        ReleaseSRWLockExclusive(&lock_);
        return count;
    }
    int Value(int index) { return index < Count() ? values_[index] : -1; }
    long long Time(int index) { return index < Count() ? times_[index] : 0; }
    // True when the values are exactly `expected`, in this order.
    bool Is(const int* expected, int count) {
        if (Count() != count) return false;
        for (int i = 0; i < count; ++i) {
            if (values_[i] != expected[i]) return false;
        }
        return true;
    }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
    int values_[kMax];
    long long times_[kMax];
    int count_ = 0;
};

// Appends its value when it runs; owned by the test (never discarded).
class SequenceTask : public quorvex::Task {
public:
    SequenceTask(Sequence* sequence, int value) : sequence_(sequence), value_(value) {}
    void Execute() override { sequence_->Append(value_); }

private:
    Sequence* sequence_;
    int value_;
};

// Counts of the heap tasks' lives.
struct Counters {
    volatile LONG executed = 0;
    volatile LONG destroyed = 0;
    long Executed() { return InterlockedCompareExchange(&executed, 0, 0); }
    long Destroyed() { return InterlockedCompareExchange(&destroyed, 0, 0); }
};

// A task created with new that may be discarded: counts its run (after which
// it deletes itself, as the library allows) and its destruction, so that
// `destroyed` counts every task that ended, run or discarded.
class HeapTask : public quorvex::Task {
public:
    explicit HeapTask(Counters* counters) : counters_(counters) {}
    ~HeapTask() override { InterlockedIncrement(&counters_->destroyed); }
    void Execute() override {
        InterlockedIncrement(&counters_->executed);
        delete this;
    }

private:
    Counters* counters_;
};

// Signals `entered`, then holds its thread until `release` is set.
class BlockerTask : public quorvex::Task {
public:
    BlockerTask(harness::Event* entered, harness::Event* release) : entered_(entered), release_(release) {}
    void Execute() override {
        entered_->Set();
        release_->Wait();
    }

private:
    harness::Event* entered_;
    harness::Event* release_;
};

// A quorvex::Thread that sets an event from its own thread.
class SetterThread : public quorvex::Thread {
public:
    explicit SetterThread(harness::Event* event) : event_(event) {}
    ~SetterThread() override { Wait(); }
    void Run() override { event_->Set(); }

private:
    harness::Event* event_;
};

}  // namespace msvc_test
