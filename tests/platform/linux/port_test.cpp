// The completion port contract on Linux, run against both backends
// (io_uring and the epoll fallback), and the overlapped I/O calls that
// complete into it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel.h"
#include "platform/linux/port_posix.h"
#include "quorvex_io.h"
#include "test_support.h"
#include "yelk.h"

namespace {

using quorvex::Overlapped;
using quorvex::kernel::PortHandle;
using quorvex::kernel::detail::PortBackend;
namespace kernel = quorvex::kernel;
namespace io = quorvex::io;

constexpr unsigned long Code(int error) { return static_cast<unsigned long>(error); }

// A dequeued packet.
struct Packet {
    bool ok = false;
    uint32_t bytes = 0;
    uintptr_t key = 0;
    Overlapped* overlapped = nullptr;
    uint32_t error = 0;
};

Packet Dequeue(PortHandle port, uint32_t milliseconds) {
    Packet packet;
    packet.ok = kernel::PortDequeue(port, &packet.bytes, &packet.key, &packet.overlapped, milliseconds);
    if (!packet.ok) packet.error = kernel::LastError();
    return packet;
}

// Generous: a completion that is due arrives well within this.
constexpr uint32_t kCompletionLimitMs = 10000;

class PortTest : public ::testing::TestWithParam<PortBackend> {
protected:
    void SetUp() override {
        kernel::detail::ForcePortBackend(GetParam());
        port_ = kernel::PortCreate();
        if (port_ == nullptr && GetParam() == PortBackend::kIoUring) {
            GTEST_SKIP() << "the kernel refuses io_uring (errno " << kernel::LastError() << ")";
        }
        ASSERT_NE(port_, nullptr) << kernel::LastError();
        ASSERT_EQ(kernel::detail::GetPortBackend(port_), GetParam());
        std::cout << "[ backend  ] " << kernel::detail::PortBackendName(GetParam()) << std::endl;
    }

    void TearDown() override {
        for (void* handle : handles_) io::Close(handle);
        if (port_ != nullptr) kernel::PortClose(port_);
        kernel::detail::ForcePortBackend(PortBackend::kAutomatic);
    }

    // A handle for fd that TearDown closes.
    void* Own(int fd) {
        void* handle = io::HandleFromFd(fd);
        handles_.push_back(handle);
        return handle;
    }

    void* Associated(int fd, uintptr_t key) {
        void* handle = Own(fd);
        EXPECT_TRUE(kernel::PortAssociate(port_, handle, key)) << kernel::LastError();
        return handle;
    }

    // Two connected stream descriptors of the given kind: pipe (read end
    // first) or socketpair.
    static void StreamPair(bool socket, int fds[2]) {
        if (socket) ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        else ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    }

    PortHandle port_ = nullptr;
    std::vector<void*> handles_;
};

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
        EXPECT_EQ(packet.error, uint32_t(ETIMEDOUT));
        EXPECT_GE(elapsed, int64_t(limit)) << "limit " << limit;
        EXPECT_LT(elapsed, int64_t(limit) + 2000) << "limit " << limit;
    }
}

// A sleep ended early by a completion leaves the kernel's wake-up for its
// end set; the sleeps after it must still last exactly their own limits: a
// shorter one is not stretched to that end, a longer one goes on past it.
// The first sleep is ended by a read of a timer descriptor, which finishes
// when the timer expires, 30 ms into the sleep.
TEST_P(PortTest, FiniteSleepsLastTheirOwnLimitsWhateverAnEarlierSleepLeftSet) {
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    ASSERT_GE(timer, 0);
    void* handle = Associated(timer, 7);
    itimerspec when = {};
    when.it_value.tv_nsec = 30 * 1000000;
    ASSERT_EQ(timerfd_settime(timer, 0, &when, nullptr), 0);
    uint64_t expirations = 0;
    Overlapped read = {};
    ASSERT_EQ(io::StartRead(handle, &expirations, sizeof expirations, &read), 0u);
    Packet first = Dequeue(port_, 400);
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.overlapped, &read);
    EXPECT_EQ(expirations, 1u);

    for (uint32_t limit : {20u, 800u}) {
        auto start = std::chrono::steady_clock::now();
        Packet packet = Dequeue(port_, limit);
        int64_t elapsed = qt::ElapsedMs(start);
        EXPECT_FALSE(packet.ok);
        EXPECT_EQ(packet.error, uint32_t(ETIMEDOUT));
        EXPECT_GE(elapsed, int64_t(limit)) << "limit " << limit;
        // The short sleep ends long before the wake-up left from the first.
        EXPECT_LT(elapsed, int64_t(limit == 20u ? 300 : 2800)) << "limit " << limit;
    }
}

// A dequeue that only looks may answer that nothing is there right behind
// another look, but what has become ready is found by the next one.
TEST_P(PortTest, WhatBecameReadyIsFoundByTheSecondDequeueThatOnlyLooks) {
    int fds[2];
    StreamPair(true, fds);
    void* reader = Associated(fds[0], 3);
    Own(fds[1]);
    char received[8] = {};
    Overlapped read = {};
    ASSERT_EQ(io::StartRead(reader, received, sizeof received, &read), 0u);  // waits: nothing sent yet
    EXPECT_FALSE(Dequeue(port_, 0).ok);
    EXPECT_FALSE(Dequeue(port_, 0).ok);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    Packet packet = Dequeue(port_, 0);
    if (!packet.ok) packet = Dequeue(port_, 0);
    ASSERT_TRUE(packet.ok) << packet.error;
    EXPECT_EQ(packet.overlapped, &read);
    EXPECT_EQ(packet.bytes, 1u);
    EXPECT_EQ(received[0], 'x');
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

// The read is started first, so that it waits for the write's data.
TEST_P(PortTest, PipeAndSocketpairTransfersCompleteWithTheirByteCounts) {
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socketpair" : "pipe");
        int fds[2];
        StreamPair(socket, fds);
        void* reader = Associated(fds[0], 11);
        void* writer = Associated(fds[1], 22);
        char received[64] = {};
        const std::string sent = "the quick brown fox";
        Overlapped read = {}, write = {};
        ASSERT_EQ(io::StartRead(reader, received, sizeof received, &read), 0u);
        EXPECT_EQ(read.Internal, Code(EINPROGRESS));
        ASSERT_EQ(io::StartWrite(writer, sent.data(), sent.size(), &write), 0u);
        bool seen_read = false, seen_write = false;
        for (int i = 0; i < 2; ++i) {
            Packet packet = Dequeue(port_, kCompletionLimitMs);
            ASSERT_TRUE(packet.ok) << packet.error;
            ASSERT_EQ(packet.bytes, sent.size());
            if (packet.overlapped == &read) {
                EXPECT_EQ(packet.key, 11u);
                seen_read = true;
            } else {
                ASSERT_EQ(packet.overlapped, &write);
                EXPECT_EQ(packet.key, 22u);
                seen_write = true;
            }
            EXPECT_EQ(packet.overlapped->Internal, 0u);
            EXPECT_EQ(packet.overlapped->InternalHigh, sent.size());
        }
        EXPECT_TRUE(seen_read && seen_write);
        EXPECT_EQ(std::string(received), sent);
    }
}

// A socket read that follows a short read (the socket is likely empty) or a
// full one gets its data whether the data is there when it starts, comes
// while it waits, or it is cancelled: with the socket closed, its packet
// carries ECANCELED.
TEST_P(PortTest, ASocketReadAfterAShortOrFullReadGetsItsDataOrIsCancelled) {
    enum class Then { kDataThere, kDataLater, kClosed, kPeerEnded };
    struct Case {
        const char* name;
        size_t first;  // bytes of the first read; its buffer holds 8
        Then then;
    } const cases[] = {
        {"short read, then data there", 3, Then::kDataThere},
        {"short read, then data later", 3, Then::kDataLater},
        {"short read, then closed", 3, Then::kClosed},
        {"full read, then data there", 8, Then::kDataThere},
        {"full read, then data later", 8, Then::kDataLater},
        {"full read, then the peer ends the stream", 8, Then::kPeerEnded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        StreamPair(true, fds);
        void* reader = io::HandleFromFd(fds[0]);
        ASSERT_TRUE(kernel::PortAssociate(port_, reader, 5));
        Own(fds[1]);
        char buffer[8];
        Overlapped first = {};
        ASSERT_EQ(write(fds[1], "12345678", c.first), ssize_t(c.first));
        ASSERT_EQ(io::StartRead(reader, buffer, sizeof buffer, &first), 0u);
        Packet packet = Dequeue(port_, kCompletionLimitMs);
        ASSERT_TRUE(packet.ok) << packet.error;
        ASSERT_EQ(packet.bytes, c.first);

        if (c.then == Then::kDataThere) {
            ASSERT_EQ(write(fds[1], "abc", 3), 3);
        } else if (c.then == Then::kPeerEnded) {
            ASSERT_EQ(shutdown(fds[1], SHUT_WR), 0);
        }
        Overlapped next = {};
        ASSERT_EQ(io::StartRead(reader, buffer, sizeof buffer, &next), 0u);
        if (c.then == Then::kDataLater || c.then == Then::kClosed) {
            // The read reaches the kernel and waits there.
            packet = Dequeue(port_, 20);
            ASSERT_FALSE(packet.ok);
            ASSERT_EQ(packet.overlapped, nullptr);
        }
        if (c.then == Then::kDataLater) {
            ASSERT_EQ(write(fds[1], "abc", 3), 3);
        } else if (c.then == Then::kClosed) {
            ASSERT_EQ(io::Close(reader), 0u);
        }
        packet = Dequeue(port_, kCompletionLimitMs);
        EXPECT_EQ(packet.overlapped, &next);
        EXPECT_EQ(packet.key, 5u);
        if (c.then == Then::kClosed) {
            EXPECT_FALSE(packet.ok);
            EXPECT_EQ(packet.error, uint32_t(ECANCELED));
            continue;
        }
        ASSERT_TRUE(packet.ok) << packet.error;
        if (c.then == Then::kPeerEnded) {
            EXPECT_EQ(packet.bytes, 0u);
            ASSERT_EQ(io::Close(reader), 0u);
            continue;
        }
        ASSERT_EQ(packet.bytes, 3u);
        EXPECT_EQ(std::string(buffer, 3), "abc");
        ASSERT_EQ(io::Close(reader), 0u);
    }
}

// Socket writes of the dequeuing thread, whether the socket takes them at
// once, is full until the reader drains it, behind another write still
// waiting, or has lost its peer: every write completes exactly once through
// the port, with all its bytes or the error (EPIPE, without SIGPIPE).
TEST_P(PortTest, SocketWritesOfTheDequeuingThreadCompleteOnceWithTheirBytesOrError) {
    enum class Socket { kRoom, kFull, kFullWithAWriteWaiting, kPeerGone };
    struct Case {
        const char* name;
        Socket socket;
    } const cases[] = {
        {"room", Socket::kRoom},
        {"full", Socket::kFull},
        {"full, another write waiting", Socket::kFullWithAWriteWaiting},
        {"peer gone", Socket::kPeerGone},
    };
    const std::string data(100, 'd');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        StreamPair(true, fds);
        void* writer = Associated(fds[0], 9);
        EXPECT_FALSE(Dequeue(port_, 0).ok);  // this thread dequeues
        size_t filled = 0;
        if (c.socket != Socket::kRoom && c.socket != Socket::kPeerGone) {
            ASSERT_EQ(fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
            char block[4096] = {};
            for (ssize_t n; (n = write(fds[0], block, sizeof block)) > 0;) filled += size_t(n);
        }
        if (c.socket == Socket::kPeerGone) {
            ASSERT_EQ(close(fds[1]), 0);
        } else {
            Own(fds[1]);
        }
        Overlapped writes[2] = {};
        const int count = c.socket == Socket::kFullWithAWriteWaiting ? 2 : 1;
        for (int i = 0; i < count; ++i) ASSERT_EQ(io::StartWrite(writer, data.data(), data.size(), &writes[i]), 0u);
        if (c.socket == Socket::kFull || c.socket == Socket::kFullWithAWriteWaiting) {
            EXPECT_FALSE(Dequeue(port_, 20).ok) << "a write completed on a full socket";
            std::vector<char> sink(filled + count * data.size());
            size_t drained = 0;
            while (drained < filled) {
                ssize_t n = read(fds[1], sink.data(), sink.size());
                ASSERT_GT(n, 0);
                drained += size_t(n);
            }
        }
        int seen[2] = {0, 0};
        for (int i = 0; i < count; ++i) {
            Packet packet = Dequeue(port_, kCompletionLimitMs);
            ASSERT_TRUE(packet.overlapped == &writes[0] || packet.overlapped == &writes[1]);
            ++seen[packet.overlapped - writes];
            EXPECT_EQ(packet.key, 9u);
            if (c.socket == Socket::kPeerGone) {
                EXPECT_FALSE(packet.ok);
                EXPECT_EQ(packet.error, uint32_t(EPIPE));
            } else {
                ASSERT_TRUE(packet.ok) << packet.error;
                EXPECT_EQ(packet.bytes, data.size());
            }
        }
        for (int i = 0; i < count; ++i) EXPECT_EQ(seen[i], 1) << "write " << i;
        EXPECT_FALSE(Dequeue(port_, 0).ok) << "a packet too many";
        if (c.socket == Socket::kPeerGone) continue;
        std::string received(count * data.size(), '\0');
        for (size_t got = 0; got < received.size();) {
            ssize_t n = read(fds[1], &received[got], received.size() - got);
            ASSERT_GT(n, 0);
            got += size_t(n);
        }
        EXPECT_EQ(received, std::string(count * data.size(), 'd'));
    }
}

// A socket write's packet comes after the packet of a read that had
// finished before the write started.
TEST_P(PortTest, AWritesPacketFollowsThatOfAReadFinishedBeforeIt) {
    int fds[2], other[2];
    StreamPair(true, fds);
    StreamPair(true, other);
    void* reader = Associated(fds[0], 1);
    Own(fds[1]);
    void* writer = Associated(other[0], 2);
    Own(other[1]);
    EXPECT_FALSE(Dequeue(port_, 0).ok);  // this thread dequeues
    ASSERT_EQ(write(fds[1], "r", 1), 1);
    char byte;
    Overlapped read = {}, write = {};
    ASSERT_EQ(io::StartRead(reader, &byte, 1, &read), 0u);
    kernel::PortSubmitHeld(port_);
    // A read that finds its data finishes in the call that submits it.
    int pending = -1;
    ASSERT_EQ(ioctl(fds[0], FIONREAD, &pending), 0);
    ASSERT_EQ(pending, 0) << "the read has not finished";
    ASSERT_EQ(io::StartWrite(writer, "w", 1, &write), 0u);
    Packet first = Dequeue(port_, kCompletionLimitMs);
    Packet second = Dequeue(port_, kCompletionLimitMs);
    EXPECT_EQ(first.overlapped, &read);
    EXPECT_EQ(second.overlapped, &write);
}

// A socket read that the dequeuing thread starts while other packets wait
// to be dequeued runs in the start call when data waits, without waiting for
// the next call on the port.
TEST_P(PortTest, ASocketReadOfTheDequeuingThreadRunsAtOnceWhilePacketsWait) {
    int busy[2][2], target[2];
    for (auto& pair : busy) StreamPair(true, pair);
    StreamPair(true, target);
    void* busy_handles[2] = {Associated(busy[0][0], 1), Associated(busy[1][0], 2)};
    Own(busy[0][1]);
    Own(busy[1][1]);
    void* handle = Associated(target[0], 3);
    Own(target[1]);
    EXPECT_FALSE(Dequeue(port_, 0).ok);  // this thread dequeues
    // Two reads that find their data: one packet is dequeued, the other
    // waits.
    char bytes[2];
    Overlapped busy_reads[2] = {};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(write(busy[i][1], "b", 1), 1);
        ASSERT_EQ(io::StartRead(busy_handles[i], &bytes[i], 1, &busy_reads[i]), 0u);
    }
    kernel::PortSubmitHeld(port_);
    Packet first = Dequeue(port_, kCompletionLimitMs);
    ASSERT_TRUE(first.ok) << first.error;
    char byte = 0;
    Overlapped read = {};
    ASSERT_EQ(write(target[1], "t", 1), 1);
    ASSERT_EQ(io::StartRead(handle, &byte, 1, &read), 0u);
    int pending = -1;
    ASSERT_EQ(ioctl(target[0], FIONREAD, &pending), 0);
    EXPECT_EQ(pending, 0) << "the read has not run";
    // The waiting packet and that of the read, each once.
    Overlapped* waiting = first.overlapped == &busy_reads[0] ? &busy_reads[1] : &busy_reads[0];
    Packet rest[2] = {Dequeue(port_, kCompletionLimitMs), Dequeue(port_, kCompletionLimitMs)};
    if (rest[0].overlapped != waiting) std::swap(rest[0], rest[1]);
    EXPECT_EQ(rest[0].overlapped, waiting);
    EXPECT_EQ(rest[1].overlapped, &read);
    EXPECT_TRUE(rest[1].ok) << rest[1].error;
    EXPECT_EQ(rest[1].bytes, 1u);
    EXPECT_EQ(byte, 't');
    EXPECT_FALSE(Dequeue(port_, 0).ok) << "a packet too many";
}

// An accept that the dequeuing thread starts is submitted while the thread
// stays busy with reads that finish at once and never sleeps: its client
// is accepted within a bounded number of dequeues.
TEST_P(PortTest, AnAcceptOfABusyDequeuingThreadIsNotHeldBack) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    void* listening = Associated(listener, 1);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    int busy[2];
    StreamPair(true, busy);
    void* reader = Associated(busy[0], 2);
    Own(busy[1]);
    EXPECT_FALSE(Dequeue(port_, 0).ok);  // this thread dequeues
    io::AcceptRequest accept;
    std::memset(&accept, 0, sizeof accept);
    ASSERT_EQ(io::StartAccept(listening, &accept), 0u);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    Own(client);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    bool accepted = false;
    auto take_accept = [&](const Packet& packet) {
        EXPECT_EQ(packet.key, 1u);
        EXPECT_TRUE(packet.ok) << packet.error;
        Own(io::FdFromHandle(io::FinishAccept(&accept, 0)));
        accepted = true;
    };
    char byte;
    Overlapped read = {};
    // Each pass: a read that finds its data, its packet, and a look that
    // finds nothing else (so that no chain of such reads ends).
    for (int i = 0; i < 1000 && !accepted; ++i) {
        ASSERT_EQ(write(busy[1], "b", 1), 1);
        ASSERT_EQ(io::StartRead(reader, &byte, 1, &read), 0u);
        for (;;) {
            Packet packet = Dequeue(port_, kCompletionLimitMs);
            ASSERT_NE(packet.overlapped, nullptr) << packet.error;
            if (packet.overlapped == &read) break;
            take_accept(packet);
        }
        Packet look = Dequeue(port_, 0);
        if (look.overlapped != nullptr) take_accept(look);
    }
    EXPECT_TRUE(accepted) << "the accept was held back";
}

// Busy descriptors whose reads finish at once, re-armed at every dequeue,
// keep packets queued without end; a descriptor that becomes ready meanwhile
// is still served within a bounded number of dequeues.
TEST_P(PortTest, ADescriptorThatBecomesReadyIsServedWhileOthersStayBusy) {
    constexpr int kBusy = 32;
    constexpr int kSteadyDequeues = 500;
    constexpr int kBound = 4 * kBusy + 64;  // two rounds of a full queue, with room
    struct Busy {
        void* reader;
        Overlapped read;
        char buffer[16];
    };
    std::vector<Busy> busy(kBusy);
    const std::string backlog(16 * 1024, 'b');
    for (Busy& b : busy) {
        int fds[2];
        StreamPair(true, fds);
        b.reader = Associated(fds[0], 1);
        Own(fds[1]);
        ASSERT_EQ(send(fds[1], backlog.data(), backlog.size(), 0), ssize_t(backlog.size()));
        b.read = {};
        ASSERT_EQ(io::StartRead(b.reader, b.buffer, sizeof b.buffer, &b.read), 0u);
    }
    int rare_fds[2];
    StreamPair(true, rare_fds);
    void* rare = Associated(rare_fds[0], 2);
    Own(rare_fds[1]);
    char rare_buffer[4];
    Overlapped rare_read = {};
    ASSERT_EQ(io::StartRead(rare, rare_buffer, sizeof rare_buffer, &rare_read), 0u);

    int since_ready = -1;  // dequeues since the rare descriptor got its byte
    for (int dequeues = 0; dequeues < kSteadyDequeues + 10 * kBound; ++dequeues) {
        if (dequeues == kSteadyDequeues) {
            ASSERT_EQ(send(rare_fds[1], "r", 1, 0), 1);
            since_ready = 0;
        }
        Packet packet = Dequeue(port_, kCompletionLimitMs);
        ASSERT_TRUE(packet.ok) << packet.error;
        if (packet.overlapped == &rare_read) {
            ASSERT_GE(since_ready, 0) << "the rare read completed before its data was sent";
            EXPECT_LE(since_ready, kBound);
            EXPECT_EQ(packet.bytes, 1u);
            return;
        }
        if (since_ready >= 0) ++since_ready;
        Busy* b = reinterpret_cast<Busy*>(reinterpret_cast<char*>(packet.overlapped) - offsetof(Busy, read));
        ASSERT_EQ(packet.bytes, sizeof b->buffer);
        b->read = {};
        ASSERT_EQ(io::StartRead(b->reader, b->buffer, sizeof b->buffer, &b->read), 0u);
    }
    FAIL() << "the rare read was not served within " << 10 * kBound << " dequeues after its data arrived";
}

// The thread that dequeues may have its start calls held back, to leave
// together; each of its later port calls that may precede other work hands
// them to the kernel: a dequeue, PortSubmitHeld, a post and refusing new
// operations. Seen from the other end of a pipe, the write has happened once
// the call has returned.
TEST_P(PortTest, WhatTheDequeuingThreadStartedLeavesAtItsNextPortCall) {
    struct Case {
        const char* name;
        bool takes_the_packet;
        std::function<void(PortHandle)> call;
    } const cases[] = {
        {"dequeue", true, [](PortHandle port) { EXPECT_TRUE(Dequeue(port, kCompletionLimitMs).ok); }},
        {"submit held", false, [](PortHandle port) { kernel::PortSubmitHeld(port); }},
        {"post", false, [](PortHandle port) { EXPECT_TRUE(kernel::PortPost(port, 1, 2, nullptr)); }},
        {"refuse new operations", false, [](PortHandle port) { kernel::PortRefuseNewOperations(port); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        StreamPair(false, fds);
        Own(fds[0]);
        ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
        void* writer = Associated(fds[1], 7);
        EXPECT_FALSE(Dequeue(port_, 0).ok);  // this thread dequeues
        Overlapped write = {};
        ASSERT_EQ(io::StartWrite(writer, "w", 1, &write), 0u);
        c.call(port_);
        char byte = 0;
        EXPECT_EQ(read(fds[0], &byte, 1), 1) << "the write has not happened";
        EXPECT_EQ(byte, 'w');
        // Empty the port for the next case: the write's packet, unless the
        // dequeue took it, and the post's.
        for (bool written = c.takes_the_packet; !written;) {
            Packet packet = Dequeue(port_, kCompletionLimitMs);
            ASSERT_TRUE(packet.ok) << packet.error;
            written = packet.overlapped == &write;
        }
        while (Dequeue(port_, 0).ok) {
        }
    }
}

TEST_P(PortTest, RegularFileTransfersUseTheOverlappedOffset) {
    char path[] = "/tmp/quorvex_port_test_XXXXXX";
    // O_LARGEFILE: on a 32-bit build the kernel refuses positions beyond
    // 2 GiB (EFBIG) on files opened without it.
    int fd = mkostemp(path, O_CLOEXEC | O_LARGEFILE);
    ASSERT_GE(fd, 0);
    unlink(path);
    void* file = Associated(fd, 1);
    const uint64_t offsets[] = {0, 4096 + 3, (uint64_t(1) << 32) + 5};
    for (uint64_t offset : offsets) {
        SCOPED_TRACE(offset);
        std::string data = "record at " + std::to_string(offset);
        Overlapped write = {};
        write.Offset = uint32_t(offset);
        write.OffsetHigh = uint32_t(offset >> 32);
        ASSERT_EQ(io::StartWrite(file, data.data(), data.size(), &write), 0u);
        Packet written = Dequeue(port_, kCompletionLimitMs);
        ASSERT_TRUE(written.ok) << written.error;
        EXPECT_EQ(written.bytes, data.size());

        char back[64] = {};
        ASSERT_EQ(pread64(fd, back, data.size(), off64_t(offset)), ssize_t(data.size()));
        EXPECT_EQ(std::string(back), data);

        char read_back[64] = {};
        Overlapped read = {};
        read.Offset = uint32_t(offset + 7);
        read.OffsetHigh = uint32_t((offset + 7) >> 32);
        ASSERT_EQ(io::StartRead(file, read_back, sizeof read_back, &read), 0u);
        Packet got = Dequeue(port_, kCompletionLimitMs);
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(std::string(read_back, got.bytes), data.substr(7));
    }
}

TEST_P(PortTest, FailedOperationPacketCarriesItsErrno) {
    // A socket bound but not listening refuses connections.
    int refusing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(refusing, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &size), 0);
    Own(refusing);

    int pipe_fds[2], pair[2];
    StreamPair(false, pipe_fds);
    StreamPair(true, pair);
    Own(pipe_fds[0]);
    void* pipe_writer = Associated(pipe_fds[1], 1);
    void* socket_end = Associated(pair[0], 2);
    io::Close(Own(pair[1]));  // the peer is gone
    handles_.pop_back();
    void* connector = nullptr;
    ASSERT_EQ(io::CreateSocket(AF_INET, SOCK_STREAM, 0, &connector), 0u);
    handles_.push_back(connector);
    ASSERT_TRUE(kernel::PortAssociate(port_, connector, 3));

    char buffer[16] = "x";
    struct Case {
        const char* what;
        std::function<unsigned long(Overlapped*)> start;
        uint32_t error;
    } const cases[] = {
        {"read from a pipe's write end", [&](Overlapped* o) { return io::StartRead(pipe_writer, buffer, 16, o); },
         EBADF},
        {"write to a socket whose peer closed",
         [&](Overlapped* o) { return io::StartWrite(socket_end, buffer, 1, o); }, EPIPE},
        {"connect to a port nobody listens on",
         [&](Overlapped* o) { return io::StartConnect(connector, &address, sizeof address, o); }, ECONNREFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Overlapped record = {};
        ASSERT_EQ(c.start(&record), 0u);
        Packet packet = Dequeue(port_, kCompletionLimitMs);
        EXPECT_FALSE(packet.ok);
        EXPECT_EQ(packet.overlapped, &record);
        EXPECT_EQ(packet.error, c.error);
        EXPECT_EQ(record.Internal, Code(c.error));
        EXPECT_EQ(packet.bytes, 0u);
    }
}

TEST_P(PortTest, AcceptAndConnectCompleteIntoThePort) {
    void* listener = nullptr;
    ASSERT_EQ(io::CreateSocket(AF_INET, SOCK_STREAM, 0, &listener), 0u);
    handles_.push_back(listener);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int listen_fd = io::FdFromHandle(listener);
    ASSERT_EQ(bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listen_fd, 4), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    ASSERT_TRUE(kernel::PortAssociate(port_, listener, 1));

    void* client = nullptr;
    ASSERT_EQ(io::CreateSocket(AF_INET, SOCK_STREAM, 0, &client), 0u);
    handles_.push_back(client);
    ASSERT_TRUE(kernel::PortAssociate(port_, client, 2));

    io::AcceptRequest accept = {};
    Overlapped connect = {};
    ASSERT_EQ(io::StartAccept(listener, &accept), 0u);
    ASSERT_EQ(io::StartConnect(client, &address, sizeof address, &connect), 0u);
    void* server = nullptr;
    for (int i = 0; i < 2; ++i) {
        Packet packet = Dequeue(port_, kCompletionLimitMs);
        ASSERT_TRUE(packet.ok) << packet.error;
        EXPECT_EQ(packet.bytes, 0u);
        if (packet.overlapped == &accept.overlapped) {
            EXPECT_EQ(packet.key, 1u);
            server = io::FinishAccept(&accept, 0);
        } else {
            ASSERT_EQ(packet.overlapped, &connect);
            EXPECT_EQ(io::FinishConnect(client, 0), 0u);
        }
    }
    ASSERT_NE(server, nullptr);
    handles_.push_back(server);
    ASSERT_TRUE(kernel::PortAssociate(port_, server, 3));
    char got[8] = {};
    Overlapped read = {}, write = {};
    ASSERT_EQ(io::StartRead(server, got, sizeof got, &read), 0u);
    ASSERT_EQ(io::StartWrite(client, "ping", 4, &write), 0u);
    for (int i = 0; i < 2; ++i) {
        Packet packet = Dequeue(port_, kCompletionLimitMs);
        ASSERT_TRUE(packet.ok) << packet.error;
        EXPECT_EQ(packet.bytes, 4u);
    }
    EXPECT_STREQ(got, "ping");
}

TEST_P(PortTest, SecondAssociationFailsForTheHandlesLife) {
    int fds[2];
    StreamPair(false, fds);
    void* handle = Associated(fds[0], 1);
    Own(fds[1]);
    PortHandle other = kernel::PortCreate();
    ASSERT_NE(other, nullptr);
    for (PortHandle port : {port_, other}) {
        EXPECT_FALSE(kernel::PortAssociate(port, handle, 2));
        EXPECT_EQ(kernel::LastError(), uint32_t(EINVAL));
    }
    // The association outlives its port, as on Windows.
    kernel::PortClose(port_);
    port_ = nullptr;
    EXPECT_FALSE(kernel::PortAssociate(other, handle, 3));
    EXPECT_EQ(kernel::LastError(), uint32_t(EINVAL));
    char buffer[4];
    Overlapped record = {};
    EXPECT_EQ(io::StartRead(handle, buffer, sizeof buffer, &record), Code(ESHUTDOWN));
    kernel::PortClose(other);
}

TEST_P(PortTest, CloseEndsTheAssociationAndRetiresTheHandle) {
    int fds[2];
    StreamPair(false, fds);
    Own(fds[1]);
    void* old_handle = io::HandleFromFd(fds[0]);
    ASSERT_TRUE(kernel::PortAssociate(port_, old_handle, 1));
    ASSERT_EQ(io::Close(old_handle), 0u);
    EXPECT_EQ(io::FdFromHandle(old_handle), -1);

    // The lowest free descriptor number is the one just closed.
    int reused = dup(fds[1]);
    ASSERT_EQ(reused, fds[0]);
    void* new_handle = Own(reused);
    EXPECT_NE(new_handle, old_handle);
    EXPECT_EQ(io::FdFromHandle(new_handle), reused);
    char buffer[4];
    Overlapped record = {};
    EXPECT_EQ(io::StartWrite(old_handle, buffer, 1, &record), Code(EBADF));
    EXPECT_EQ(io::StartWrite(new_handle, buffer, 1, &record), Code(EINVAL)) << "not associated yet";
    EXPECT_TRUE(kernel::PortAssociate(port_, new_handle, 2)) << kernel::LastError();
    EXPECT_EQ(io::Close(old_handle), Code(EBADF));
}

TEST_P(PortTest, BadInputGivesErrorCodes) {
    int fds[2];
    StreamPair(true, fds);
    void* registered = Associated(fds[0], 1);
    void* unregistered = Own(fds[1]);
    void* closed = io::HandleFromFd(dup(fds[1]));
    ASSERT_EQ(io::Close(closed), 0u);
    void* out_of_range = reinterpret_cast<void*>(uintptr_t(0x7FFFFFFF));
    char buffer[4] = {};
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    struct Case {
        const char* what;
        void* handle;
        bool with_overlapped;
        unsigned long error;
    } const cases[] = {
        {"null handle", nullptr, true, EBADF},
        {"handle beyond the table", out_of_range, true, EBADF},
        {"closed handle", closed, true, EBADF},
        {"never registered handle", unregistered, true, EINVAL},
        {"null overlapped", registered, false, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Overlapped record = {};
        Overlapped* overlapped = c.with_overlapped ? &record : nullptr;
        io::AcceptRequest accept = {};
        EXPECT_EQ(io::StartRead(c.handle, buffer, sizeof buffer, overlapped), c.error);
        EXPECT_EQ(io::StartWrite(c.handle, buffer, sizeof buffer, overlapped), c.error);
        EXPECT_EQ(io::StartConnect(c.handle, &address, sizeof address, overlapped), c.error);
        if (c.with_overlapped) {
            EXPECT_EQ(io::StartAccept(c.handle, &accept), c.error);
        }
    }
    Overlapped record = {};
    EXPECT_EQ(io::StartRead(registered, nullptr, 4, &record), Code(EINVAL));
    EXPECT_EQ(io::StartConnect(registered, nullptr, 16, &record), Code(EINVAL));
    EXPECT_EQ(io::StartAccept(registered, nullptr), Code(EINVAL));
    for (void* handle : {static_cast<void*>(nullptr), out_of_range, closed}) {
        EXPECT_FALSE(kernel::PortAssociate(port_, handle, 1));
        EXPECT_EQ(kernel::LastError(), uint32_t(EBADF));
        EXPECT_EQ(io::Close(handle), Code(EBADF));
    }
    EXPECT_EQ(io::HandleFromFd(-1), nullptr);
    EXPECT_EQ(io::HandleFromFd(kernel::detail::kMaxDescriptors), nullptr);
    // Nothing was started, so nothing completes.
    EXPECT_FALSE(Dequeue(port_, 0).ok);
}

TEST_P(PortTest, ClosingAHandleCancelsItsOperationsInFlight) {
    int fds[2];
    StreamPair(true, fds);
    void* handle = io::HandleFromFd(fds[0]);
    ASSERT_TRUE(kernel::PortAssociate(port_, handle, 4));
    Own(fds[1]);
    char buffer[8];
    Overlapped record = {};
    ASSERT_EQ(io::StartRead(handle, buffer, sizeof buffer, &record), 0u);
    ASSERT_EQ(io::Close(handle), 0u);
    Packet packet = Dequeue(port_, kCompletionLimitMs);
    EXPECT_FALSE(packet.ok);
    EXPECT_EQ(packet.overlapped, &record);
    EXPECT_EQ(packet.key, 4u);
    EXPECT_EQ(packet.error, uint32_t(ECANCELED));
}

// Reads wait on empty pipes when the port closes: they are cancelled before
// the port's memory goes, and never write into their buffers afterwards.
// A port that refuses new operations answers every start call with
// ESHUTDOWN and queues nothing for it; the operation already in flight, posts
// and dequeues go on as before.
TEST_P(PortTest, PortRefusingNewOperationsKeepsWhatIsInFlight) {
    int fds[2];
    StreamPair(true, fds);
    void* reader = Associated(fds[0], 1);
    void* writer = Associated(fds[1], 2);
    char buffer[4] = {};
    Overlapped in_flight = {}, refused = {};
    ASSERT_EQ(io::StartRead(reader, buffer, sizeof buffer, &in_flight), 0u);
    kernel::PortRefuseNewOperations(port_);
    EXPECT_EQ(io::StartWrite(writer, "late", 4, &refused), Code(ESHUTDOWN));
    EXPECT_EQ(refused.Internal, Code(ESHUTDOWN));
    ASSERT_EQ(write(io::FdFromHandle(writer), "data", 4), 4);
    Packet packet = Dequeue(port_, kCompletionLimitMs);
    ASSERT_TRUE(packet.ok) << packet.error;
    EXPECT_EQ(packet.overlapped, &in_flight);
    EXPECT_EQ(packet.bytes, 4u);
    ASSERT_TRUE(kernel::PortPost(port_, 3, 4, nullptr));
    packet = Dequeue(port_, 0);
    EXPECT_TRUE(packet.ok);
    EXPECT_EQ(packet.key, 4u);
    EXPECT_FALSE(Dequeue(port_, 0).ok);  // nothing of the refused write
    kernel::PortRefuseNewOperations(nullptr);  // ignored
}

TEST_P(PortTest, ClosingThePortCancelsOperationsInFlight) {
    constexpr int kReads = 8;
    int fds[2];
    StreamPair(false, fds);
    void* reader = Associated(fds[0], 1);
    void* writer = Own(fds[1]);
    std::vector<char> buffers(kReads * 4, '.');
    Overlapped records[kReads] = {};
    for (int i = 0; i < kReads; ++i) {
        ASSERT_EQ(io::StartRead(reader, &buffers[i * 4], 4, &records[i]), 0u);
    }
    ASSERT_TRUE(kernel::PortPost(port_, 1, 2, nullptr));  // discarded with the port
    kernel::PortClose(port_);
    port_ = nullptr;
    ASSERT_EQ(write(io::FdFromHandle(writer), "data", 4), 4);
    char back[4];
    ASSERT_EQ(read(io::FdFromHandle(reader), back, 4), 4) << "a cancelled read took the data";
    EXPECT_EQ(std::string(buffers.begin(), buffers.end()), std::string(kReads * 4, '.'));
}

TEST_P(PortTest, FaultSeamFailsPortCallsWithTheInjectedCode) {
    {
        qt::FailGuard guard(quorvex::fault::kPortCreate, 1, 1234);
        EXPECT_EQ(kernel::PortCreate(), nullptr);
        EXPECT_EQ(kernel::LastError(), 1234u);
    }
    int fds[2];
    StreamPair(false, fds);
    void* handle = Own(fds[0]);
    Own(fds[1]);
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
    EXPECT_FALSE(Dequeue(port_, 0).ok);
}

TEST_P(PortTest, NullPortFailsAtOnce) {
    Packet packet = Dequeue(nullptr, kernel::kInfinite);
    EXPECT_FALSE(packet.ok);
    EXPECT_EQ(packet.overlapped, nullptr);
    EXPECT_EQ(packet.error, uint32_t(EBADF));
    EXPECT_FALSE(kernel::PortPost(nullptr, 0, 0, nullptr));
    EXPECT_EQ(kernel::LastError(), uint32_t(EBADF));
}

// ---- reads after short reads, the order of a descriptor's packets, and
// what waits behind a busy descriptor ----------------------------------------

// A connected pair of TCP sockets on the loopback: fds[0] accepted, fds[1]
// the connecting end (Nagle off, so every send leaves at once).
void TcpPair(int fds[2]) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    fds[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fds[1], 0);
    ASSERT_EQ(connect(fds[1], reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fds[0] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fds[0], 0);
    close(listener);
    int one = 1;
    ASSERT_EQ(setsockopt(fds[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
}

// After a TCP read that brought less than it asked for, the next read
// finishes for whatever comes next: more bytes, the end of the stream (and
// every read after it), also when it came before that short read, and the
// bytes behind urgent data, where a read stops short although more is there.
TEST_P(PortTest, AReadAfterAShortTcpReadFinishesForWhateverComesNext) {
    using Peer = std::function<void(int)>;
    const Peer bytes = [](int peer) { ASSERT_EQ(send(peer, "abc", 3, 0), 3); };
    const Peer bytes_and_end = [](int peer) {
        ASSERT_EQ(send(peer, "abc", 3, 0), 3);
        ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
    };
    const Peer urgent = [](int peer) {
        ASSERT_EQ(send(peer, "abcU", 4, MSG_OOB), 4);  // "U" is urgent
        ASSERT_EQ(send(peer, "de", 2, 0), 2);
    };
    struct Case {
        const char* name;
        Peer before;                        // what the peer does before the first read runs ("abc" first)
        Peer then;                          // what it does once the second read waits
        std::vector<std::string> expected;  // what the reads after the first one bring
    } const cases[] = {
        {"more bytes", bytes, [](int peer) { ASSERT_EQ(send(peer, "de", 2, 0), 2); }, {"de"}},
        {"end of stream", bytes, [](int peer) { ASSERT_EQ(shutdown(peer, SHUT_WR), 0); }, {"", ""}},
        {"end of stream behind the bytes", bytes_and_end, nullptr, {"", ""}},
        {"bytes behind urgent data", urgent, nullptr, {"de"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2] = {-1, -1};
        ASSERT_NO_FATAL_FAILURE(TcpPair(fds));
        void* reader = Associated(fds[0], 5);
        Own(fds[1]);
        char buffer[64];
        Overlapped read = {};
        ASSERT_EQ(io::StartRead(reader, buffer, sizeof buffer, &read), 0u);
        ASSERT_NO_FATAL_FAILURE(c.before(fds[1]));
        Packet packet = Dequeue(port_, kCompletionLimitMs);
        ASSERT_TRUE(packet.ok) << packet.error;
        ASSERT_EQ(packet.overlapped, &read);
        ASSERT_EQ(std::string(buffer, packet.bytes), "abc");
        for (size_t i = 0; i < c.expected.size(); ++i) {
            read = {};
            ASSERT_EQ(io::StartRead(reader, buffer, sizeof buffer, &read), 0u);
            if (i == 0 && c.then) {
                EXPECT_FALSE(Dequeue(port_, 0).ok) << "nothing has come yet";
                c.then(fds[1]);
            }
            packet = Dequeue(port_, kCompletionLimitMs);
            ASSERT_TRUE(packet.ok) << packet.error;
            ASSERT_EQ(packet.overlapped, &read);
            EXPECT_EQ(std::string(buffer, packet.bytes), c.expected[i]);
        }
    }
}

// Operations of one descriptor finish in some order, and their packets
// leave in that order, also when the later one was started by the thread
// that dequeues and finished at once (such a packet may otherwise go out
// before the queue). The earlier one is started from another thread.
TEST_P(PortTest, PacketsOfADescriptorLeaveInTheOrderItsOperationsFinished) {
    struct Case {
        const char* name;
        bool later_reads;  // the later operation: a read, or a write
    } const cases[] = {{"read, then write", false}, {"read, then read", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        StreamPair(true, fds);
        void* handle = Associated(fds[0], 3);
        Own(fds[1]);
        ASSERT_EQ(write(fds[1], "xz", 2), 2);
        ASSERT_TRUE(kernel::PortPost(port_, 0, 9, nullptr));
        ASSERT_TRUE(Dequeue(port_, kCompletionLimitMs).ok);  // this thread is the dequeuer
        char first_buffer[1], second_buffer[1];
        Overlapped first = {}, second = {};
        std::thread other([&] { EXPECT_EQ(io::StartRead(handle, first_buffer, 1, &first), 0u); });
        other.join();
        ASSERT_EQ(c.later_reads ? io::StartRead(handle, second_buffer, 1, &second)
                                : io::StartWrite(handle, "y", 1, &second),
                  0u);
        Packet packet = Dequeue(port_, kCompletionLimitMs);
        ASSERT_TRUE(packet.ok) << packet.error;
        EXPECT_EQ(packet.overlapped, &first);
        packet = Dequeue(port_, kCompletionLimitMs);
        ASSERT_TRUE(packet.ok) << packet.error;
        EXPECT_EQ(packet.overlapped, &second);
        EXPECT_EQ(first_buffer[0], 'x');
        if (c.later_reads) {
            EXPECT_EQ(second_buffer[0], 'z');
        }
    }
}

// The dequeuing thread re-arms a busy descriptor whose reads finish at once
// at every dequeue; a packet that joins the queue meanwhile (a post, an
// operation that another thread finished, or one that the dequeuing thread
// itself started on another descriptor) is still handed out within a
// bounded number of dequeues.
TEST_P(PortTest, WhatIsQueuedBehindABusyDescriptorIsServedWithinABound) {
    constexpr int kSteadyDequeues = 100;
    constexpr int kBound = 256;
    enum class Joins { kPost, kReadOfAnotherThread, kReadOfThisThread };
    struct Case {
        const char* name;
        Joins joins;
    } const cases[] = {{"posted packet", Joins::kPost},
                       {"operation of another thread", Joins::kReadOfAnotherThread},
                       {"operation of the dequeuing thread", Joins::kReadOfThisThread}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int busy_fds[2], other_fds[2];
        StreamPair(true, busy_fds);
        StreamPair(true, other_fds);
        void* busy = Associated(busy_fds[0], 1);
        void* other = Associated(other_fds[0], 2);
        Own(busy_fds[1]);
        Own(other_fds[1]);
        const std::string backlog(64 * 1024, 'b');
        ASSERT_EQ(send(busy_fds[1], backlog.data(), backlog.size(), 0), ssize_t(backlog.size()));
        ASSERT_EQ(write(other_fds[1], "o", 1), 1);
        char busy_buffer[16], other_buffer[1];
        Overlapped busy_read = {}, other_read = {}, marker = {};
        Overlapped* awaited = c.joins == Joins::kPost ? &marker : &other_read;
        ASSERT_EQ(io::StartRead(busy, busy_buffer, sizeof busy_buffer, &busy_read), 0u);
        int since_queued = -1;
        bool served = false;
        for (int dequeues = 0; dequeues < kSteadyDequeues + 10 * kBound; ++dequeues) {
            if (dequeues == kSteadyDequeues) {
                if (c.joins == Joins::kPost) {
                    ASSERT_TRUE(kernel::PortPost(port_, 0, 7, &marker));
                } else if (c.joins == Joins::kReadOfThisThread) {
                    ASSERT_EQ(io::StartRead(other, other_buffer, sizeof other_buffer, &other_read), 0u);
                } else {
                    std::thread starter(
                        [&] { EXPECT_EQ(io::StartRead(other, other_buffer, sizeof other_buffer, &other_read), 0u); });
                    starter.join();
                }
                since_queued = 0;
            }
            Packet packet = Dequeue(port_, kCompletionLimitMs);
            ASSERT_TRUE(packet.ok) << packet.error;
            if (packet.overlapped == awaited) {
                ASSERT_GE(since_queued, 0);
                EXPECT_LE(since_queued, kBound);
                served = true;
                break;
            }
            ASSERT_EQ(packet.overlapped, &busy_read);
            if (since_queued >= 0) ++since_queued;
            busy_read = {};
            ASSERT_EQ(io::StartRead(busy, busy_buffer, sizeof busy_buffer, &busy_read), 0u);
        }
        EXPECT_TRUE(served) << "not served within " << 10 * kBound << " dequeues";
        // Leave the port empty for the next case: the busy read's packet.
        io::Close(busy);
        while (Dequeue(port_, 0).ok) {
        }
    }
}

// ---- reads of the dequeuing thread that wait for their socket to become
// readable -------------------------------------------------------------------

// Starts a read of the TCP socket on the dequeuing thread right behind a
// short read of it, so that it most likely finds the socket empty and waits.
void StartReadBehindAShortRead(PortHandle port, void* reader, int peer, char* buffer, size_t size,
                               Overlapped* read) {
    Overlapped first = {};
    ASSERT_EQ(send(peer, "s", 1, 0), 1);
    ASSERT_EQ(io::StartRead(reader, buffer, uint32_t(size), &first), 0u);
    Packet packet = Dequeue(port, kCompletionLimitMs);
    ASSERT_TRUE(packet.ok) << packet.error;
    ASSERT_EQ(packet.overlapped, &first);
    ASSERT_EQ(packet.bytes, 1u);
    *read = {};
    ASSERT_EQ(io::StartRead(reader, buffer, uint32_t(size), read), 0u);
    EXPECT_FALSE(Dequeue(port, 0).ok) << "nothing has come yet";
}

// Waiting reads of several sockets that become readable together all finish
// with their bytes; so do reads of one socket at a time.
TEST_P(PortTest, WaitingReadsOfSocketsThatBecomeReadableTogetherFinishWithTheirBytes) {
    for (int sockets : {1, 8}) {
        SCOPED_TRACE(testing::Message() << sockets << " sockets");
        struct Connection {
            int fds[2];
            void* reader;
            char buffer[8];
            Overlapped read;
        };
        std::vector<Connection> connections(static_cast<size_t>(sockets));
        for (int i = 0; i < sockets; ++i) {
            Connection& c = connections[size_t(i)];
            ASSERT_NO_FATAL_FAILURE(TcpPair(c.fds));
            c.reader = Associated(c.fds[0], uintptr_t(100 + i));
            Own(c.fds[1]);
            ASSERT_NO_FATAL_FAILURE(
                StartReadBehindAShortRead(port_, c.reader, c.fds[1], c.buffer, sizeof c.buffer, &c.read));
        }
        for (int i = 0; i < sockets; ++i) {
            const std::string bytes = "r" + std::to_string(i);
            ASSERT_EQ(send(connections[size_t(i)].fds[1], bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        }
        std::vector<bool> finished(static_cast<size_t>(sockets), false);
        for (int n = 0; n < sockets; ++n) {
            Packet packet = Dequeue(port_, kCompletionLimitMs);
            ASSERT_TRUE(packet.ok) << packet.error;
            ASSERT_GE(packet.key, 100u);
            const size_t i = packet.key - 100;
            ASSERT_LT(i, size_t(sockets));
            EXPECT_FALSE(finished[i]) << "one packet per read";
            finished[i] = true;
            EXPECT_EQ(packet.overlapped, &connections[i].read);
            EXPECT_EQ(std::string(connections[i].buffer, packet.bytes), "r" + std::to_string(i));
        }
        EXPECT_FALSE(Dequeue(port_, 0).ok);
    }
}

// A waiting read ends with ECANCELED when its handle is closed, by another
// thread while the dequeuing thread sleeps or by the dequeuing thread
// itself; a socket that then gets the same descriptor number has its reads
// served as before; and a port closed with a read waiting releases it.
TEST_P(PortTest, AWaitingReadEndsWithItsHandleAndTheDescriptorNumberServesTheNextSocket) {
    for (bool closed_by_another_thread : {true, false}) {
        SCOPED_TRACE(closed_by_another_thread ? "closed by another thread" : "closed by the dequeuing thread");
        int fds[2];
        ASSERT_NO_FATAL_FAILURE(TcpPair(fds));
        const int number = fds[0];
        void* reader = io::HandleFromFd(fds[0]);
        ASSERT_TRUE(kernel::PortAssociate(port_, reader, 1));
        Own(fds[1]);
        char buffer[8];
        Overlapped read = {};
        ASSERT_NO_FATAL_FAILURE(StartReadBehindAShortRead(port_, reader, fds[1], buffer, sizeof buffer, &read));
        int next[2];  // the next connection, made while the number is taken
        ASSERT_NO_FATAL_FAILURE(TcpPair(next));
        std::thread closer;
        if (closed_by_another_thread) {
            closer = std::thread([reader] { EXPECT_EQ(io::Close(reader), 0u); });
        } else {
            ASSERT_EQ(io::Close(reader), 0u);
        }
        Packet packet = Dequeue(port_, kCompletionLimitMs);
        if (closer.joinable()) closer.join();
        EXPECT_FALSE(packet.ok);
        EXPECT_EQ(packet.overlapped, &read);
        EXPECT_EQ(packet.error, uint32_t(ECANCELED));

        // The next connection on the same descriptor number.
        ASSERT_EQ(dup3(next[0], number, O_CLOEXEC), number);
        close(next[0]);
        void* next_reader = Associated(number, 2);
        Own(next[1]);
        ASSERT_NO_FATAL_FAILURE(
            StartReadBehindAShortRead(port_, next_reader, next[1], buffer, sizeof buffer, &read));
        ASSERT_EQ(send(next[1], "next", 4, 0), 4);
        packet = Dequeue(port_, kCompletionLimitMs);
        ASSERT_TRUE(packet.ok) << packet.error;
        EXPECT_EQ(packet.overlapped, &read);
        EXPECT_EQ(std::string(buffer, packet.bytes), "next");
        ASSERT_NO_FATAL_FAILURE(
            StartReadBehindAShortRead(port_, next_reader, next[1], buffer, sizeof buffer, &read));
    }
    // The last read still waits: closing the port ends it.
    kernel::PortClose(port_);
    port_ = nullptr;
}

// A waiting read whose data comes while the dequeuing thread has other
// completions one after another, and so never sleeps, is served within a
// bound.
TEST_P(PortTest, AWaitingReadIsServedWhileOtherCompletionsKeepTheThreadBusy) {
    constexpr int kBound = 256;
    int busy_fds[2], quiet_fds[2];
    StreamPair(true, busy_fds);
    ASSERT_NO_FATAL_FAILURE(TcpPair(quiet_fds));
    void* busy = Associated(busy_fds[0], 1);
    void* quiet = Associated(quiet_fds[0], 2);
    Own(busy_fds[1]);
    Own(quiet_fds[1]);
    char quiet_buffer[8];
    Overlapped quiet_read = {};
    ASSERT_NO_FATAL_FAILURE(
        StartReadBehindAShortRead(port_, quiet, quiet_fds[1], quiet_buffer, sizeof quiet_buffer, &quiet_read));
    const std::string backlog(64 * 1024, 'b');
    ASSERT_EQ(send(busy_fds[1], backlog.data(), backlog.size(), 0), ssize_t(backlog.size()));
    char busy_buffer[16];
    Overlapped busy_read = {};
    ASSERT_EQ(io::StartRead(busy, busy_buffer, sizeof busy_buffer, &busy_read), 0u);
    constexpr int kSteadyDequeues = 8;  // the busy reads finish one after another by then
    bool served = false;
    for (int dequeues = 0; dequeues <= kSteadyDequeues + kBound && !served; ++dequeues) {
        if (dequeues == kSteadyDequeues) {
            ASSERT_EQ(send(quiet_fds[1], "q", 1, 0), 1);
        }
        Packet packet = Dequeue(port_, kCompletionLimitMs);
        ASSERT_TRUE(packet.ok) << packet.error;
        if (packet.overlapped == &quiet_read) {
            EXPECT_GE(dequeues, kSteadyDequeues);
            EXPECT_EQ(std::string(quiet_buffer, packet.bytes), "q");
            served = true;
            break;
        }
        ASSERT_EQ(packet.overlapped, &busy_read);
        busy_read = {};
        ASSERT_EQ(io::StartRead(busy, busy_buffer, sizeof busy_buffer, &busy_read), 0u);
    }
    EXPECT_TRUE(served) << "not served within " << kBound << " dequeues";
}

std::string BackendName(const ::testing::TestParamInfo<PortBackend>& info) {
    return info.param == PortBackend::kIoUring ? "IoUring" : "Epoll";
}

INSTANTIATE_TEST_SUITE_P(Backends, PortTest, ::testing::Values(PortBackend::kIoUring, PortBackend::kEpoll),
                         BackendName);

// The handle encodings of both pointer widths: every handle decodes to its
// descriptor, none is null, and a handle of one generation is told from the
// next one's (on 32-bit builds up to the tag's wrap after 1023 generations).
TEST(HandleEncoding, BothWidthsRoundTripAndTellGenerationsApart) {
    using kernel::detail::DecodeHandleValue;
    using kernel::detail::EncodeHandleValue;
    using kernel::detail::GenerationTag;
    const int last_fd = kernel::detail::kMaxDescriptors - 1;
    struct Case {
        int fd;
        uint32_t generation;
    } const cases[] = {{0, 0}, {0, 1}, {1, 0}, {last_fd, 0}, {last_fd, 1022}, {7, 1023}, {7, 0xFFFFFFFFu}};
    for (int bits : {32, 64}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << bits << "-bit, fd " << c.fd << ", generation " << c.generation);
            const uint64_t value = EncodeHandleValue(c.fd, c.generation, bits);
            EXPECT_NE(value, 0u);
            if (bits == 32) {
                EXPECT_LE(value, 0xFFFFFFFFu);
            }
            int fd = -1;
            uint32_t tag = 0;
            ASSERT_TRUE(DecodeHandleValue(value, bits, &fd, &tag));
            EXPECT_EQ(fd, c.fd);
            EXPECT_EQ(tag, GenerationTag(c.generation, bits));
            EXPECT_NE(tag, GenerationTag(c.generation + 1, bits)) << "the next generation has another tag";
        }
        int fd;
        uint32_t tag;
        EXPECT_FALSE(DecodeHandleValue(0, bits, &fd, &tag)) << bits << "-bit null";
    }
    // Where the 32-bit tag wraps: 1023 closes later a handle value recurs.
    EXPECT_EQ(EncodeHandleValue(5, 3, 32), EncodeHandleValue(5, 3 + 1023, 32));
    EXPECT_NE(EncodeHandleValue(5, 3, 64), EncodeHandleValue(5, 3 + 1023, 64));
    int fd;
    uint32_t tag;
    EXPECT_FALSE(DecodeHandleValue(uint64_t(kernel::detail::kMaxDescriptors) + 1, 64, &fd, &tag));
    EXPECT_FALSE(DecodeHandleValue(uint64_t(1) << 32, 32, &fd, &tag)) << "wider than a 32-bit pointer";
}

// The backend a port gets without an override, and the environment switch.
TEST(PortBackendChoice, PrintsTheDefaultAndHonoursTheEnvironment) {
    kernel::detail::ForcePortBackend(PortBackend::kAutomatic);
    const char* saved = getenv("QUORVEX_PORT_BACKEND");
    std::string saved_value = saved != nullptr ? saved : "";
    unsetenv("QUORVEX_PORT_BACKEND");
    PortHandle port = kernel::PortCreate();
    ASSERT_NE(port, nullptr);
    std::cout << "[ backend  ] this machine's default port backend: "
              << kernel::detail::PortBackendName(kernel::detail::GetPortBackend(port)) << std::endl;
    const PortBackend default_backend = kernel::detail::GetPortBackend(port);
    kernel::PortClose(port);

    // The documented values in any case; anything else is reported once
    // while it stays the setting (however many ports are made with it) and
    // gets the default choice.
    const std::string unknown =
        qt::Expected(".\\port_posix", 242, "quorvex::kernel::PortCreate",
                     "<PortCreate QUORVEX_PORT_BACKEND=epol is neither epoll nor io_uring: ignored>");
    struct Case {
        const char* value;
        PortBackend expected;  // kAutomatic: the default
        std::vector<std::string> records;
    } const cases[] = {
        {"epoll", PortBackend::kEpoll, {}},
        {"EPOLL", PortBackend::kEpoll, {}},
        {"io_uring", PortBackend::kIoUring, {}},
        {"IO_Uring", PortBackend::kIoUring, {}},
        {"", PortBackend::kAutomatic, {}},
        {"epol", PortBackend::kAutomatic, {unknown}},
        {"epoll ", PortBackend::kAutomatic,
         {qt::Expected(".\\port_posix", 242, "quorvex::kernel::PortCreate",
                       "<PortCreate QUORVEX_PORT_BACKEND=epoll  is neither epoll nor io_uring: ignored>")}},
        {"epol", PortBackend::kAutomatic, {unknown}},
        // Another value last, so that a repeated run reports "epol" again.
        {"bogus", PortBackend::kAutomatic,
         {qt::Expected(".\\port_posix", 242, "quorvex::kernel::PortCreate",
                       "<PortCreate QUORVEX_PORT_BACKEND=bogus is neither epoll nor io_uring: ignored>")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("QUORVEX_PORT_BACKEND=") + c.value);
        setenv("QUORVEX_PORT_BACKEND", c.value, 1);
        qt::LogCapture log;
        for (int i = 0; i < 2; ++i) {
            port = kernel::PortCreate();
            if (port == nullptr && c.expected == PortBackend::kIoUring) {
                std::cout << "[ skipped  ] io_uring refused by this kernel" << std::endl;
                break;
            }
            ASSERT_NE(port, nullptr);
            EXPECT_EQ(kernel::detail::GetPortBackend(port),
                      c.expected == PortBackend::kAutomatic ? default_backend : c.expected);
            kernel::PortClose(port);
        }
        std::vector<std::string> records;
        for (const qt::LogRecord& record : log.Records()) {
            EXPECT_EQ(record.level, YELK_LEVEL_WARNING);
            EXPECT_EQ(record.module, "THREAD");
            records.push_back(record.message);
        }
        EXPECT_EQ(records, c.records);
    }
    if (saved != nullptr) setenv("QUORVEX_PORT_BACKEND", saved_value.c_str(), 1);
    else unsetenv("QUORVEX_PORT_BACKEND");
}

}  // namespace
