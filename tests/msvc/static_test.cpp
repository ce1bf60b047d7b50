// The library's internal classes and its own exception handlers, compiled in
// the Microsoft ABI and linked into this program (the DLL is built from the
// same objects' sources with the same options):
//   - the vftable slot order of the pump and delegate classes (CLoopPump,
//     CLoopPumpDefault, CLoopPumpForIO, CLoopPump::Delegate and the Delegate
//     part of ThreadLoopImpl) and of ThreadImpl, called by slot number;
//   - the try/catch of the constructors and CreateLoop catching a failed
//     allocation (std::bad_alloc thrown through msvcrt.dll's
//     _CxxThrowException, caught through __CxxFrameHandler3), with the exact
//     record each writes through yelk's sink;
//   - records of the platform's failure switches.
// This program defines the allocation functions itself, so that a test can
// make the next allocations of its own thread fail.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <mswsock.h>
#include <windows.h>
#include <winsock2.h>

#include "LoopPump.h"
#include "basethread.h"
#include "harness.h"
#include "platform/fault.h"
#include "quorvex.h"
#include "tasks.h"
#include "threadloopImpl.h"

using msvc_test::CallSlot;
using msvc_test::Sequence;
using msvc_test::SequenceTask;

// The Win32 records this build declares itself have the platform's sizes.
#if defined(_M_IX86)
static_assert(sizeof(OVERLAPPED) == 20 && sizeof(WSADATA) == 400, "32-bit Win32 layouts");
#else
static_assert(sizeof(OVERLAPPED) == 32 && sizeof(WSADATA) == 408, "64-bit Win32 layouts");
#endif
static_assert(sizeof(LARGE_INTEGER) == 8 && sizeof(GUID) == 16 && sizeof(SRWLOCK) == sizeof(void*), "Win32 layouts");
static_assert(sizeof(WSAPROTOCOL_INFOW) == 628 && sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28 &&
                  sizeof(sockaddr_storage) == 128,
              "Winsock layouts");
static_assert(sizeof(quorvex::Overlapped) == sizeof(OVERLAPPED), "quorvex::Overlapped is OVERLAPPED");

// ---- allocation functions with a failure switch -------------------------------------

namespace {

// Allocations of `failing_thread` fail while `failures_left` is above 0.
volatile LONG failures_left = 0;
volatile LONG failing_thread = 0;

bool FailThisAllocation() {
    if (InterlockedCompareExchange(&failures_left, 0, 0) == 0) return false;
    if (static_cast<DWORD>(InterlockedCompareExchange(&failing_thread, 0, 0)) != GetCurrentThreadId()) return false;
    return InterlockedDecrement(&failures_left) >= 0;
}

void* Allocate(size_t size) { return FailThisAllocation() ? nullptr : malloc(size != 0 ? size : 1); }

// Makes the next `count` allocations of the calling thread fail.
struct FailAllocations {
    explicit FailAllocations(long count) {
        InterlockedExchange(&failing_thread, static_cast<LONG>(GetCurrentThreadId()));
        InterlockedExchange(&failures_left, count);
    }
    ~FailAllocations() { InterlockedExchange(&failures_left, 0); }
};

// Arms a failure switch of the platform layer for one scope.
struct FailSite {
    FailSite(quorvex::fault::Site site, int count, int32_t error) { quorvex::fault::FailNext(site, count, error); }
    ~FailSite() { quorvex::fault::Reset(); }
};

}  // namespace

void* operator new(size_t size) {
    void* memory = Allocate(size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* pointer) noexcept { free(pointer); }
void operator delete[](void* pointer) noexcept { free(pointer); }
void operator delete(void* pointer, size_t) noexcept { free(pointer); }
void operator delete[](void* pointer, size_t) noexcept { free(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { free(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { free(pointer); }
// The over-aligned forms (the library over-aligns some of its blocks to a
// cache line) fail like the others.
static void* AllocateAligned(size_t size, std::align_val_t alignment) {
    return FailThisAllocation() ? nullptr : _aligned_malloc(size != 0 ? size : 1, static_cast<size_t>(alignment));
}
void* operator new(size_t size, std::align_val_t alignment) {
    void* memory = AllocateAligned(size, alignment);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}
void* operator new[](size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AllocateAligned(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AllocateAligned(size, alignment);
}
void operator delete(void* pointer, std::align_val_t) noexcept { _aligned_free(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { _aligned_free(pointer); }
void operator delete(void* pointer, size_t, std::align_val_t) noexcept { _aligned_free(pointer); }
void operator delete[](void* pointer, size_t, std::align_val_t) noexcept { _aligned_free(pointer); }
void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { _aligned_free(pointer); }
void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { _aligned_free(pointer); }

// ---- slot order of the internal classes ---------------------------------------------

namespace {

enum Operation { kNone, kDestructor, kRun, kSetDelayedTime, kScheduleTask, kStop, kImmediate, kDelayed, kIdle, kCanStop };

// Each override records which operation ran and then does what the base does.
template <class Pump>
class ProbePump : public Pump {
public:
    explicit ProbePump(Operation* last) : last_(last) {}
    ~ProbePump() override { *last_ = kDestructor; }
    void Run(CLoopPump::Delegate* delegate) override {
        *last_ = kRun;
        Pump::Run(delegate);
    }
    void SetDelayedTime(int64_t time) override {
        *last_ = kSetDelayedTime;
        Pump::SetDelayedTime(time);
    }
    void ScheduleTask() override {
        *last_ = kScheduleTask;
        Pump::ScheduleTask();
    }
    // Recorded after the base's Stop, which calls ScheduleTask itself.
    void Stop(bool immediately) override {
        Pump::Stop(immediately);
        *last_ = kStop;
    }
    int64_t Delayed() const { return this->delayed_time; }

private:
    Operation* last_;
};

class ProbeDelegate : public CLoopPump::Delegate {
public:
    explicit ProbeDelegate(Operation* last) : last_(last) {}
    ~ProbeDelegate() override { *last_ = kDestructor; }
    bool RunImmediateTask() override {
        *last_ = kImmediate;
        ++calls;
        return false;
    }
    bool RunDelayedTask(int64_t* next_due) override {
        *last_ = kDelayed;
        ++calls;
        if (next_due != nullptr) *next_due = 0;
        return false;
    }
    bool RunIdleTask() override {
        *last_ = kIdle;
        ++calls;
        return false;
    }
    bool CanStop() override {
        *last_ = kCanStop;
        ++calls;
        return true;
    }
    int calls = 0;

private:
    Operation* last_;
};

// The pump table: 0 destructor, 1 Run, 2 SetDelayedTime, 3 ScheduleTask,
// 4 Stop; the same for both concrete pumps.
template <class Pump>
void CheckPumpSlots() {
    Operation last = kNone;
    ProbePump<Pump>* pump = new ProbePump<Pump>(&last);
    CallSlot<void>(pump, 2, int64_t(123456));
    QCHECK_EQ(last, kSetDelayedTime);
    QCHECK_EQ(pump->Delayed(), 123456);
    CallSlot<void>(pump, 3);
    QCHECK_EQ(last, kScheduleTask);
    CallSlot<void>(pump, 4, false);  // a drain stop: Run returns at the first pass without work
    QCHECK_EQ(last, kStop);
    Operation delegate_last = kNone;
    ProbeDelegate delegate(&delegate_last);
    CallSlot<void>(pump, 1, static_cast<CLoopPump::Delegate*>(&delegate));
    QCHECK_EQ(last, kRun);
    QCHECK(delegate.calls >= 4);
    QCHECK_EQ(delegate_last, kCanStop);
    CallSlot<void*>(pump, 0, 1u);
    QCHECK_EQ(last, kDestructor);
}

}  // namespace

QTEST(PumpSlotsAreDestructorRunSetDelayedTimeScheduleTaskStop) {
    CheckPumpSlots<CLoopPumpDefault>();
    CheckPumpSlots<CLoopPumpForIO>();
}

QTEST(DelegateSlotsAreDestructorImmediateDelayedIdleCanStop) {
    Operation last = kNone;
    ProbeDelegate* delegate = new ProbeDelegate(&last);
    const Operation expected[] = {kDestructor, kImmediate, kDelayed, kIdle, kCanStop};
    CallSlot<bool>(delegate, 1);
    QCHECK_EQ(last, expected[1]);
    int64_t next_due = -1;
    CallSlot<bool>(delegate, 2, &next_due);
    QCHECK_EQ(last, expected[2]);
    QCHECK_EQ(next_due, 0);
    CallSlot<bool>(delegate, 3);
    QCHECK_EQ(last, expected[3]);
    QCHECK(CallSlot<bool>(delegate, 4));
    QCHECK_EQ(last, expected[4]);
    CallSlot<void*>(delegate, 0, 1u);
    QCHECK_EQ(last, expected[0]);
}

// The loop's own Delegate part, told apart by what each slot does with one
// idle task queued.
QTEST(ThreadLoopImplDelegateSlotsInOrder) {
    Sequence sequence;
    SequenceTask idle(&sequence, 1);
    quorvex::ThreadLoopImpl impl;
    CLoopPump::Delegate* delegate = &impl;
    impl.PostIdleTask(&idle);
    QCHECK(!CallSlot<bool>(delegate, 4));  // CanStop: a task is queued
    QCHECK(!CallSlot<bool>(delegate, 1));  // RunImmediateTask files the idle entry, runs nothing
    int64_t next_due = -1;
    QCHECK(!CallSlot<bool>(delegate, 2, &next_due));  // RunDelayedTask: none
    QCHECK_EQ(next_due, 0);
    QCHECK_EQ(sequence.Count(), 0);
    QCHECK(CallSlot<bool>(delegate, 3));  // RunIdleTask runs it
    QCHECK_EQ(sequence.Count(), 1);
    QCHECK(CallSlot<bool>(delegate, 4));  // CanStop: all queues empty
}

namespace {
volatile LONG callback_runs = 0;
uint32_t CountingCallback(void*) {
    InterlockedIncrement(&callback_runs);
    return 0;
}
}  // namespace

QTEST(ThreadImplSlotsAreDestructorThenRun) {
    quorvex::ThreadImpl* impl = new quorvex::ThreadImpl;
    QCHECK(impl->Start(CountingCallback, nullptr));
    impl->Join();
    QCHECK_EQ(callback_runs, 1);
    CallSlot<void>(impl, 1);  // Run calls the stored callback, here on this thread
    QCHECK_EQ(callback_runs, 2);
    CallSlot<void*>(impl, 0, 1u);
}

// ---- the library's handlers and records ------------------------------------------------

namespace {

struct RecordCase {
    const char* what;
    void (*action)();
    const char* records[2];  // the records written, in order; null ends
};

void ConstructLoopWithoutMemory() {
    FailAllocations fail(1);  // the implementation: its throwing new fails
    quorvex::ThreadLoop loop;
    QCHECK(!loop.Start());    // inert
}

void ConstructThreadWithoutMemory() {
    struct Body : quorvex::Thread {
        void Run() override {}
    };
    FailAllocations fail(1);  // the ThreadImpl (nothrow)
    Body thread;
    QCHECK(!thread.Start());
}

template <class Loop>
void StartLoopWithoutPumpMemory() {
    Loop loop;
    {
        FailAllocations fail(1);  // the pump, allocated by CreateLoop
        QCHECK(!loop.Start());    // without a pump no thread starts
    }
    QCHECK(loop.Start());  // a later Start tries again
    loop.Wait(true);
}

void ConstructPoolWithoutMemory() {
    FailAllocations fail(1);
    quorvex::ThreadPool pool;  // inert, without a record
    pool.SetMaxThreadSize(1);
    QCHECK(!pool.Start());
}

void PostToPoolWithoutMemory() {
    quorvex::ThreadPool pool;
    Sequence sequence;
    SequenceTask task(&sequence, 1);
    FailAllocations fail(1);  // the entry
    QCHECK(pool.PostTask(&task, false) == nullptr);
}

void PostToLoopWithoutMemory() {
    quorvex::ThreadLoop loop;
    Sequence sequence;
    SequenceTask task(&sequence, 1);
    FailAllocations fail(1);
    loop.PostDelayTask(&task, 5);
    QCHECK_EQ(loop.GetTaskCount(), 0);
}

void StartIOLoopWithoutPort() {
    quorvex::ThreadLoopForIO loop;
    FailSite fail(quorvex::fault::kPortCreate, 1, 1450);
    QCHECK(loop.Start());
    loop.Wait(true);
}

void StartLoopWithoutThread() {
    quorvex::ThreadLoop loop;
    FailSite fail(quorvex::fault::kThreadCreate, 1, 8);
    QCHECK(!loop.Start());
}

const RecordCase kRecordCases[] = {
    {"loop implementation", ConstructLoopWithoutMemory,
     {"<.\\quorvex [166] - quorvex::ThreadLoop::ThreadLoop> <new ThreadLoopImpl failed>", nullptr}},
    {"thread implementation", ConstructThreadWithoutMemory,
     {"<.\\quorvex [26] - quorvex::Thread::Thread> <new ThreadImpl failed>", nullptr}},
    {"default pump", StartLoopWithoutPumpMemory<quorvex::ThreadLoop>,
     {"<.\\quorvex [196] - quorvex::ThreadLoop::CreateLoop> <new CLoopPumpDefault failed>", nullptr}},
    {"I/O pump", StartLoopWithoutPumpMemory<quorvex::ThreadLoopForIO>,
     {"<.\\quorvex [286] - quorvex::ThreadLoopForIO::CreateLoop> <new CLoopPumpForIO failed>", nullptr}},
    {"pool implementation", ConstructPoolWithoutMemory, {nullptr, nullptr}},
    {"pool entry", PostToPoolWithoutMemory,
     {"<.\\threadpoolImpl [147] - quorvex::ThreadPoolImpl::PostTask> <ThreadPoolImpl PostTask New Failed>",
      nullptr}},
    {"loop entry", PostToLoopWithoutMemory,
     {"<.\\threadloopImpl [112] - quorvex::ThreadLoopImpl::PostDelayTask> <ThreadLoopImpl PostDelayTask new "
      "failed >",
      nullptr}},
    {"completion port", StartIOLoopWithoutPort,
     // The stop's wake-up then finds no port to post to (ERROR_INVALID_HANDLE).
     {"<.\\LoopPump [86] - CLoopPumpForIO::CLoopPumpForIO> <CLoopPumpForIO CreateIoCompletionPort failed 1450>",
      "<.\\LoopPump [206] - CLoopPumpForIO::ScheduleTask> <ScheduleTask PostQueuedCompletionStatus failed 6>"}},
    {"loop thread", StartLoopWithoutThread,
     {"<.\\basethread [59] - quorvex::ThreadImpl::Start> <ThreadImpl CreateThread failed 8>",
      "<.\\threadloopImpl [31] - quorvex::ThreadLoopImpl::Start> <ThreadLoopImpl start failed >"}},
};

}  // namespace

QTEST(FailuresAreCaughtAndWriteTheirExactRecords) {
    for (const RecordCase& test : kRecordCases) {
        harness::RecordCapture capture;
        test.action();
        int expected = 0;
        while (expected < 2 && test.records[expected] != nullptr) ++expected;
        if (capture.Count() != expected) printf("  case: %s\n", test.what);
        QCHECK_EQ(capture.Count(), expected);
        for (int i = 0; i < expected && i < capture.Count(); ++i) {
            QCHECK_EQ(capture.Level(i), 5);
            QCHECK_TEXT(capture.Module(i), "THREAD");
            QCHECK_TEXT(capture.Message(i), test.records[i]);
        }
    }
}

int main() { return harness::RunAllTests("msvc_static_test"); }
