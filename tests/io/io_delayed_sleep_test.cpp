// An I/O loop with delayed work sleeps in its completion port until the due
// time itself, on both port backends: it uses next to no processor while it
// waits and never runs the task early. And the dequeue that does it,
// kernel::PortDequeueUntil: it ends at its deadline and never before it
// without a packet, and a post or a completion ends it at once.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../platform/port_test_support.h"
#include "platform/ovx.h"

namespace {

using namespace port_test;

int64_t ThreadCpuMicroseconds() {
    timespec cpu;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    return int64_t(cpu.tv_sec) * 1000000 + cpu.tv_nsec / 1000;
}

Packet DequeueUntil(PortHandle port, int64_t deadline) {
    Packet packet;
    packet.ok = kernel::PortDequeueUntil(port, &packet.bytes, &packet.key, &packet.overlapped, deadline);
    if (!packet.ok) packet.error = kernel::LastError();
    return packet;
}

// The fixture's port is the backend under test; the loop's port, created by
// its Start, is of the same backend.
TEST_P(PortTest, AnIOLoopWaitingForADelayedTaskUsesLittleProcessorAndIsNeverEarly) {
    quorvex::ThreadLoopForIO loop;
    ASSERT_TRUE(loop.Start());
    qt::TaskCounters counters;
    constexpr int kDelays = 20;
    for (int i = 0; i < kDelays; ++i) {
        SCOPED_TRACE(i);
        // A delay of 2 ms leaves the loop about 1.99 ms to wait: a wait of
        // whole milliseconds would end with about a millisecond of passes.
        std::atomic<int64_t> cpu_before{0}, cpu_after{0}, posted{0}, ran_at{0};
        qt::Latch ran(1);
        loop.PostTask(new qt::FnTask(&counters, [&] {
            posted = OVX_TimeNow();
            cpu_before = ThreadCpuMicroseconds();
            loop.PostDelayTask(new qt::FnTask(&counters, [&] {
                                   ran_at = OVX_TimeNow();
                                   cpu_after = ThreadCpuMicroseconds();
                                   ran.CountDown();
                               }),
                               2);
        }), /*wait=*/false);
        ran.Wait();
        EXPECT_GE(ran_at.load() - posted.load(), 2000);  // never early
        EXPECT_LT(ran_at.load() - posted.load(), 2000 + 200 * 1000);
        // Asleep but for the wake-up and the last tens of microseconds; the
        // last millisecond in passes would cost about 1000 us.
        EXPECT_LT(cpu_after.load() - cpu_before.load(), 700);
    }
    loop.Wait(false);
    EXPECT_TRUE(counters.AllEnded());
}

TEST_P(PortTest, ADequeueUntilADeadlineEndsAtItNeverBefore) {
    // Reached already (it only looks), less than a millisecond, a fraction
    // above whole milliseconds, and more.
    for (const int64_t offset : {-1000, 0, 300, 1500, 2500, 10000}) {
        SCOPED_TRACE(offset);
        const int64_t deadline = OVX_TimeNow() + offset;
        const Packet packet = DequeueUntil(port_, deadline);
        const int64_t ended = OVX_TimeNow();
        EXPECT_FALSE(packet.ok);
        EXPECT_EQ(packet.overlapped, nullptr);
        EXPECT_EQ(packet.error, kDequeueTimedOut);
        EXPECT_GE(ended, deadline);
        EXPECT_LT(ended - deadline, 200 * 1000);
    }
}

TEST_P(PortTest, APacketEndsADequeueUntilADeadline) {
    Overlapped record;
    // Queued before: taken at once, also with a deadline reached already.
    for (const int64_t offset : {int64_t(-1000), int64_t(30) * 1000 * 1000}) {
        SCOPED_TRACE(offset);
        ASSERT_TRUE(kernel::PortPost(port_, 5, 6, &record));
        const Packet packet = DequeueUntil(port_, OVX_TimeNow() + offset);
        EXPECT_TRUE(packet.ok);
        EXPECT_EQ(packet.bytes, 5u);
        EXPECT_EQ(packet.key, 6u);
        EXPECT_EQ(packet.overlapped, &record);
    }
    // Posted or completed by another thread during a long wait: the wait
    // ends with it, long before its deadline.
    void* sockets[2];
    SocketPair(sockets);
    ASSERT_TRUE(kernel::PortAssociate(port_, sockets[0], 7)) << kernel::LastError();
    char buffer[8];
    for (const bool completion : {false, true}) {
        SCOPED_TRACE(completion);
        Overlapped read = {};
        if (completion) {
            ASSERT_EQ(io::StartRead(sockets[0], buffer, sizeof buffer, &read), 0u);
        }
        qt::Gate waiting;
        Packet packet;
        std::atomic<int64_t> returned{0};
        const int64_t deadline = OVX_TimeNow() + 30 * 1000 * 1000;
        std::thread dequeuer([&] {
            waiting.Open();
            packet = DequeueUntil(port_, deadline);
            returned = OVX_TimeNow();
        });
        waiting.Wait();
        if (completion) {
            ASSERT_EQ(write(io::FdFromHandle(sockets[1]), "abc", 3), 3);
        } else {
            ASSERT_TRUE(kernel::PortPost(port_, 1, 2, &record));
        }
        dequeuer.join();
        EXPECT_TRUE(packet.ok) << packet.error;
        EXPECT_EQ(packet.bytes, completion ? 3u : 1u);
        EXPECT_EQ(packet.key, completion ? 7u : 2u);
        EXPECT_EQ(packet.overlapped, completion ? &read : &record);
        EXPECT_LT(returned.load(), deadline - 20 * 1000 * 1000);
    }
}

TEST(PortDequeueUntil, ANullPortFailsAtOnce) {
    uint32_t bytes = 1;
    uintptr_t key = 1;
    Overlapped* overlapped = reinterpret_cast<Overlapped*>(1);
    EXPECT_FALSE(kernel::PortDequeueUntil(nullptr, &bytes, &key, &overlapped, OVX_TimeNow() + 1000 * 1000));
    EXPECT_EQ(kernel::LastError(), kInvalidHandle);
    EXPECT_EQ(overlapped, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Backends, PortTest, ::testing::ValuesIn(kBackends), BackendName);

}  // namespace
