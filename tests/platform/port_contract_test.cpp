// The completion port contract of kernel.h, written once and run on every
// port the platform has (io_uring and epoll on Linux, the Win32 completion
// port on Windows): posted packets come back exactly and in order, a dequeue
// waits its limit and no longer or until another thread posts, a null port
// fails every call at once, a handle belongs to one port for its whole life,
// the fault seam fails a call with the injected code, and closing a handle
// cancels its operation in flight.
#include "port_test_support.h"

namespace {

using namespace port_test;

TEST_P(PortTest, PostedPacketsRoundTripInPostingOrder) {
    Overlapped records[2];
    struct Case {
        uint32_t bytes;
        uintptr_t key;
        Overlapped* overlapped;
    } const cases[] = {
        {0, 0, nullptr},
        {1, 2, &records[0]},
        {0xFFFFFFFFu, ~uintptr_t(0), &records[1]},
        {7, reinterpret_cast<uintptr_t>(&records[0]), reinterpret_cast<Overlapped*>(&records[0])},
    };
    for (const Case& c : cases) ASSERT_TRUE(kernel::PortPost(port_, c.bytes, c.key, c.overlapped));
    for (const Case& c : cases) {
        Packet packet = Dequeue(port_, 0);
        ASSERT_TRUE(packet.ok);
        EXPECT_EQ(packet.bytes, c.bytes);
        EXPECT_EQ(packet.key, c.key);
        EXPECT_EQ(packet.overlapped, c.overlapped);
    }
    EXPECT_FALSE(Dequeue(port_, 0).ok);
}

TEST_P(PortTest, DequeueWithNothingQueuedWaitsItsLimitAndNoLonger) {
    for (uint32_t limit : {0u, 20u, 150u}) {
        auto start = std::chrono::steady_clock::now();
        Packet packet = Dequeue(port_, limit);
        int64_t elapsed = qt::ElapsedMs(start);
        EXPECT_FALSE(packet.ok);
        EXPECT_EQ(packet.overlapped, nullptr);
        EXPECT_EQ(packet.error, kDequeueTimedOut);
        EXPECT_GE(elapsed, int64_t(limit) - kEarlyWakeMs) << "limit " << limit;
        EXPECT_LT(elapsed, int64_t(limit) + 5000) << "limit " << limit;
    }
}

TEST_P(PortTest, DequeueWithoutLimitSleepsUntilAnotherThreadPosts) {
    qt::Gate waiting;
    Packet packet;
    std::thread dequeuer([&] {
        waiting.Open();
        packet = Dequeue(port_, kernel::kInfinite);
    });
    waiting.Wait();
    Overlapped record = {};
    ASSERT_TRUE(kernel::PortPost(port_, 5, 9, &record));
    dequeuer.join();
    EXPECT_TRUE(packet.ok);
    EXPECT_EQ(packet.bytes, 5u);
    EXPECT_EQ(packet.key, 9u);
    EXPECT_EQ(packet.overlapped, &record);
}

TEST_P(PortTest, SecondAssociationFailsForTheHandlesLife) {
    void* handles[2];
    SocketPair(handles);
    void* handle = handles[0];
    ASSERT_TRUE(kernel::PortAssociate(port_, handle, 1)) << kernel::LastError();
    PortHandle other = kernel::PortCreate();
    ASSERT_NE(other, nullptr);
    for (PortHandle port : {port_, other}) {
        EXPECT_FALSE(kernel::PortAssociate(port, handle, 2));
        EXPECT_EQ(kernel::LastError(), uint32_t(io::error::kInvalidArgument));
    }
    // The association outlives its port.
    kernel::PortClose(port_);
    port_ = nullptr;
    EXPECT_FALSE(kernel::PortAssociate(other, handle, 3));
    EXPECT_EQ(kernel::LastError(), uint32_t(io::error::kInvalidArgument));
#if !defined(_WIN32)
    // Where the port keeps a record of its handles, their start calls are
    // refused once it is gone (Win32 keeps none).
    char buffer[4];
    Overlapped record = {};
    EXPECT_EQ(io::StartRead(handle, buffer, sizeof buffer, &record), Code(ESHUTDOWN));
#endif
    kernel::PortClose(other);
}

TEST_P(PortTest, ClosingAHandleCancelsItsOperationsInFlight) {
    void* handles[2];
    SocketPair(handles);
    void* handle = handles[0];
    Disown(handle);
    ASSERT_TRUE(kernel::PortAssociate(port_, handle, 4));
    char buffer[8];
    Overlapped record = {};
    ASSERT_EQ(io::StartRead(handle, buffer, sizeof buffer, &record), 0u);
    ASSERT_EQ(io::Close(handle), 0u);
    Packet packet = Dequeue(port_, kCompletionLimitMs);
    EXPECT_FALSE(packet.ok);
    EXPECT_EQ(packet.overlapped, &record);
    EXPECT_EQ(packet.key, 4u);
    EXPECT_EQ(packet.error, uint32_t(io::error::kCancelled));
    EXPECT_EQ(packet.bytes, 0u);
}

TEST_P(PortTest, FaultSeamFailsPortCallsWithTheInjectedCode) {
    {
        qt::FailGuard guard(quorvex::fault::kPortCreate, 1, 1234);
        EXPECT_EQ(kernel::PortCreate(), nullptr);
        EXPECT_EQ(kernel::LastError(), 1234u);
    }
    void* handles[2];
    SocketPair(handles);
    void* handle = handles[0];
    {
        qt::FailGuard guard(quorvex::fault::kPortAssociate, 1, 87);
        EXPECT_FALSE(kernel::PortAssociate(port_, handle, 1));
        EXPECT_EQ(kernel::LastError(), 87u);
    }
    EXPECT_TRUE(kernel::PortAssociate(port_, handle, 1)) << "the failed association left nothing behind";
    {
        qt::FailGuard guard(quorvex::fault::kPortPost, 1, 5);
        EXPECT_FALSE(kernel::PortPost(port_, 1, 1, nullptr));
        EXPECT_EQ(kernel::LastError(), 5u);
    }
    // Each guard failed one call only: the real calls succeed again.
    ASSERT_TRUE(kernel::PortPost(port_, 1, 1, nullptr));
    EXPECT_TRUE(Dequeue(port_, 0).ok);
    EXPECT_FALSE(Dequeue(port_, 0).ok);
}

TEST_P(PortTest, NullPortFailsAtOnce) {
    Packet packet = Dequeue(nullptr, kernel::kInfinite);
    EXPECT_FALSE(packet.ok);
    EXPECT_EQ(packet.overlapped, nullptr);
    EXPECT_EQ(packet.error, kInvalidHandle);
    EXPECT_FALSE(kernel::PortPost(nullptr, 0, 0, nullptr));
    EXPECT_EQ(kernel::LastError(), kInvalidHandle);
    // A failed association gives the handle no port: it may join one after.
    void* handles[2];
    SocketPair(handles);
    EXPECT_FALSE(kernel::PortAssociate(nullptr, handles[0], 1));
    EXPECT_EQ(kernel::LastError(), kInvalidHandle);
    EXPECT_TRUE(kernel::PortAssociate(port_, handles[0], 1)) << kernel::LastError();
}

INSTANTIATE_TEST_SUITE_P(Backends, PortTest, ::testing::ValuesIn(kBackends), BackendName);

}  // namespace
