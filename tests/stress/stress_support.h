// What the stress programs share: a watchdog that turns a hang into a
// failure with a report, instead of a run that never ends.
#ifndef QUORVEX_STRESS_SUPPORT_H
#define QUORVEX_STRESS_SUPPORT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace stress {

// Aborts the process once `progress` has not moved for `seconds`, after
// printing "HANG: ..." and what `report` adds to it (on standard error).
class Watchdog {
public:
    Watchdog(const std::atomic<uint64_t>& progress, int seconds, std::function<void()> report)
        : progress_(progress), seconds_(seconds), report_(std::move(report)), thread_([this] { Watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void Watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        uint64_t seen = progress_.load();
        int quiet = 0;
        while (!done_) {
            wake_.wait_for(lock, std::chrono::seconds(1));
            const uint64_t now = progress_.load();
            quiet = now == seen ? quiet + 1 : 0;
            seen = now;
            if (done_ || quiet < seconds_) continue;
            std::fprintf(stderr, "HANG: no progress for %d s\n", quiet);
            if (report_) report_();
            std::fflush(stderr);
            std::abort();
        }
    }

    const std::atomic<uint64_t>& progress_;
    const int seconds_;
    const std::function<void()> report_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace stress

#endif  // QUORVEX_STRESS_SUPPORT_H
