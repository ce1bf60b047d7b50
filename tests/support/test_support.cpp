/*
 * Lets tests wait for, count and record what happens on other threads. The waiting helpers keep
 * their state under a mutex and recheck it after each wake, so an event that came before the wait
 * is not missed. Tasks report their life through atomic counters owned by the test, which must
 * outlive them. Log records arrive through a process-wide sink and are stored with allocation
 * faults paused.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "yelk.h"

namespace qt {

void Gate::Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    // Notifying under the mutex keeps a waiter from returning, and perhaps destroying the gate,
    // before notify_all is done.
    opened_.notify_all();
}

void Gate::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
}

bool Gate::WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return opened_.wait_for(lock, timeout, [this] { return open_; });
}

bool Gate::IsOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

void Latch::CountDown() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Extra calls take the count below zero, which still reads as open; a latch made with 0 never
    // blocks.
    if (--count_ <= 0) zero_.notify_all();
}

void Latch::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    zero_.wait(lock, [this] { return count_ <= 0; });
}

bool Latch::WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return zero_.wait_for(lock, timeout, [this] { return count_ <= 0; });
}

FnTask::FnTask(TaskCounters* counters, std::function<void()> body, bool delete_after_run,
               std::shared_ptr<std::atomic<bool>> ended)
    : counters_(counters), body_(std::move(body)), delete_after_run_(delete_after_run), ended_(std::move(ended)) {
    if (counters_ != nullptr) counters_->created++;
}

FnTask::~FnTask() {
    // The flag turns true before destroyed is raised, so a thread that sees it may still read the
    // old counters.
    if (ended_) *ended_ = true;
    if (counters_ == nullptr) return;
    counters_->destroyed++;
    if (!executed_) counters_->destroyed_unrun++;
}

// If the body throws, executed is not raised and the task does not delete itself. The deletion
// comes last because no member may be touched after it.
void FnTask::Execute() {
    EXPECT_FALSE(executed_.exchange(true)) << "a task ran twice";
    if (body_) body_();
    if (counters_ != nullptr) counters_->executed++;
    if (ended_) *ended_ = true;
    if (delete_after_run_) delete this;
}

// The base destructor still runs while the exception leaves, so the counters record the
// destruction.
ThrowingTask::~ThrowingTask() noexcept(false) { throw std::runtime_error("task destructor"); }

void Sequence::Add(int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.push_back(value);
}

std::vector<int> Sequence::Values() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
}

void Sequence::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.clear();
}

LogCapture::LogCapture() { yelk_set_sink(&LogCapture::Sink, this); }

LogCapture::~LogCapture() { yelk_set_sink(nullptr, nullptr); }

void LogCapture::Sink(int level, const char* module, const char* message, void* user) {
    LogCapture* self = static_cast<LogCapture*>(user);
    // Storing a record allocates; unpaused, that could fail or shift the numbering of the code
    // under test.
    AllocPause pause;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->records_.push_back(LogRecord{level, module ? module : "", message ? message : ""});
    self->added_.notify_all();
}

void LogCapture::WaitForMessage(const std::string& message, size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Recounts all stored records on each wake, so earlier ones count and Clear takes them away.
    added_.wait(lock, [&] {
        size_t seen = 0;
        for (const LogRecord& record : records_) seen += record.message == message;
        return seen >= count;
    });
}

std::vector<LogRecord> LogCapture::Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

std::vector<std::string> LogCapture::Messages(int level) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> messages;
    for (const LogRecord& record : records_) {
        if (record.level == level) messages.push_back(record.message);
    }
    return messages;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

// For "a.cpp", 12, "Run" and "x" this gives "<a.cpp [12] - Run> x".
std::string Expected(const char* source, int line, const char* function, const std::string& message) {
    return std::string("<") + source + " [" + std::to_string(line) + "] - " + function + "> " + message;
}

// The cast truncates: 1.9 ms gives 1.
int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace qt
