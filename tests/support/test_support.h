// Shared helpers of the test suite: tasks that count, block or record, a
// latch, a capture of log records through the yelk sink, and guards that arm
// the failure switches of the platform layer.
#ifndef QUORVEX_TEST_SUPPORT_H
#define QUORVEX_TEST_SUPPORT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "platform/fault.h"
#include "quorvex.h"

namespace qt {

// A one-shot gate: Open once, Wait any number of times.
class Gate {
public:
    void Open();
    void Wait();
    // Waits at most `timeout`; true when opened.
    bool WaitFor(std::chrono::milliseconds timeout);
    bool IsOpen();

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Counts down to zero; Wait returns once it got there.
class Latch {
public:
    explicit Latch(int count) : count_(count) {}
    void CountDown();
    void Wait();
    bool WaitFor(std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable zero_;
    int count_;
};

// Live counts of the tasks the tests create. Every task ends exactly once:
// run (and then deleted by itself) or destroyed unrun by the library.
struct TaskCounters {
    std::atomic<int> created{0};
    std::atomic<int> executed{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> destroyed_unrun{0};
    // True when every task created has ended exactly once.
    bool AllEnded() const { return created == destroyed && executed + destroyed_unrun == created; }
};

// A task that runs a function and then deletes itself (which the library
// allows: it touches only the entry after Execute). Counts its life in
// `counters`; a second run fails the test.
class FnTask : public quorvex::Task {
public:
    // `ended`, when given, turns true once the task has run or been destroyed.
    explicit FnTask(TaskCounters* counters, std::function<void()> body = nullptr, bool delete_after_run = true,
                    std::shared_ptr<std::atomic<bool>> ended = nullptr);
    ~FnTask() override;
    void Execute() override;

private:
    TaskCounters* counters_;
    std::function<void()> body_;
    bool delete_after_run_;
    std::shared_ptr<std::atomic<bool>> ended_;
    std::atomic<bool> executed_{false};
};

// A task whose destructor throws, for the discarding paths that must absorb
// it. It never deletes itself: a run would leave it alive, which the
// counters report.
class ThrowingTask : public FnTask {
public:
    explicit ThrowingTask(TaskCounters* counters) : FnTask(counters, nullptr, /*delete_after_run=*/false) {}
    ~ThrowingTask() noexcept(false) override;
};

// Appends its label to a shared sequence when run (order checks).
class Sequence {
public:
    void Add(int value);
    std::vector<int> Values();
    // Forgets the values, for a sequence that serves again.
    void Clear();

private:
    std::mutex mutex_;
    std::vector<int> values_;
};

// Captures every yelk record while alive.
struct LogRecord {
    int level;
    std::string module;
    std::string message;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<LogRecord> Records();
    // Only the records at `level` (5: failures, 2: the pool trace).
    std::vector<std::string> Messages(int level = 5);
    void Clear();
    // Blocks until `count` records with exactly this message were captured.
    void WaitForMessage(const std::string& message, size_t count = 1);

private:
    static void Sink(int level, const char* module, const char* message, void* user);
    std::mutex mutex_;
    std::condition_variable added_;
    std::vector<LogRecord> records_;
};

// The exact text of a record: "<source [line] - function> message".
std::string Expected(const char* source, int line, const char* function, const std::string& message);

// Arms a platform failure switch for the lifetime of the guard.
class FailGuard {
public:
    FailGuard(quorvex::fault::Site site, int count, int32_t error) { quorvex::fault::FailNext(site, count, error); }
    ~FailGuard() { quorvex::fault::Reset(); }
};

// Steady-clock milliseconds elapsed since `start`.
int64_t ElapsedMs(std::chrono::steady_clock::time_point start);

}  // namespace qt

#endif  // QUORVEX_TEST_SUPPORT_H
