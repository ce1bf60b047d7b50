// The wake-up of a dequeuing thread that sleeps in the Linux port, on both
// backends and, on io_uring, with either watch of the wake descriptor (the
// multishot poll, and the read that kernels without it get): every post
// that finds the dequeuer asleep ends that sleep, however many wake-ups came
// before, and a wake-up that found no sleeper ends no later dequeue before
// its limit and brings no packet.
#include "../port_test_support.h"

#include <atomic>
#include <mutex>

#include "platform/linux/port_posix_backend.h"
#include "platform/linux/port_posix_uring.h"

namespace {

using namespace port_test;
namespace internal = quorvex::kernel::port_internal;

internal::Port* PortOf(PortHandle handle) { return static_cast<internal::Port*>(handle); }

// Waits until the dequeuing thread has said, under the port's lock, that it
// sleeps (true: a post from now on must wake it), or has given up (false).
// The flag is the port's own hand-over state, read under the lock that
// orders it.
bool WaitUntilTheDequeuerSleeps(PortHandle handle, const std::atomic<bool>& given_up) {
    internal::Port* port = PortOf(handle);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(port->lock);
            if (port->dequeuer_sleeping) return true;
        }
        if (given_up.load()) return false;
        std::this_thread::yield();
    }
}

struct WakeCase {
    const char* name;
    bool read_watch;  // io_uring only: the watch kernels without multishot polls get
    int stray_wakes;  // wake-ups written before, with nobody asleep
};

TEST_P(PortTest, EveryPostToASleepingDequeuerEndsItsSleepWhateverWakeUpsCameBefore) {
    const WakeCase cases[] = {
        {"the backend's watch, no stray wake-up", false, 0},
        {"the backend's watch, one stray wake-up", false, 1},
        {"the backend's watch, five stray wake-ups", false, 5},
        {"read watch, no stray wake-up", true, 0},
        {"read watch, five stray wake-ups", true, 5},
    };
    for (const WakeCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.read_watch && GetParam() != PortBackend::kIoUring) continue;
        PortHandle port = kernel::PortCreate();
        ASSERT_NE(port, nullptr) << kernel::LastError();
        if (c.read_watch) static_cast<internal::UringPort*>(PortOf(port))->WatchWakeWithRead();
        {
            std::lock_guard<std::mutex> guard(PortOf(port)->lock);
            for (int i = 0; i < c.stray_wakes; ++i) ASSERT_EQ(PortOf(port)->WakeLocked(), 0);
        }
        // A stray wake-up may end a sleep early, but the dequeue sleeps on
        // until its limit and reports that nothing came.
        const auto start = std::chrono::steady_clock::now();
        Packet none = Dequeue(port, 40);
        const int64_t elapsed = qt::ElapsedMs(start);
        EXPECT_FALSE(none.ok);
        EXPECT_EQ(none.error, uint32_t(ETIMEDOUT));
        EXPECT_GE(elapsed, 40);
        EXPECT_LT(elapsed, 4000);

        // Each post comes once the dequeuer has gone to sleep; each must
        // end that sleep, in the order posted.
        constexpr int kRounds = 300;
        std::vector<uintptr_t> keys;
        std::atomic<bool> given_up{false};
        std::thread dequeuer([&] {
            for (int i = 0; i < kRounds; ++i) {
                Packet packet = Dequeue(port, kCompletionLimitMs);
                if (!packet.ok) break;
                keys.push_back(packet.key);
            }
            given_up = true;
        });
        for (int i = 0; i < kRounds && WaitUntilTheDequeuerSleeps(port, given_up); ++i) {
            EXPECT_TRUE(kernel::PortPost(port, 0, uintptr_t(i + 1), nullptr)) << kernel::LastError();
        }
        dequeuer.join();
        ASSERT_EQ(keys.size(), size_t(kRounds));
        for (int i = 0; i < kRounds; ++i) ASSERT_EQ(keys[i], uintptr_t(i + 1)) << "round " << i;
        kernel::PortClose(port);
    }
}

}  // namespace
