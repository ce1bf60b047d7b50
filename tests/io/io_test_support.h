// What the overlapped I/O suite shares: a running ThreadLoopForIO with a
// handler that records every completion, loopback TCP sockets and connected
// pairs on it, a temporary file, and each platform's own error codes named
// once. The suite's files use it from their own anonymous namespace; the
// fixture lives in a named one so that every file sees the same class.
#ifndef QUORVEX_TESTS_IO_TEST_SUPPORT_H
#define QUORVEX_TESTS_IO_TEST_SUPPORT_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "quorvex.h"
#include "quorvex_io.h"
#include "quorvex_timer.h"
#include "LoopPump.h"
#include "platform/ovx.h"
#include "io_support.h"
#include "test_support.h"

namespace io_test {

using quorvex::Overlapped;
using quorvex::ThreadLoopForIO;
namespace io = quorvex::io;

using qt::TemporaryFile;
#if defined(_WIN32)
inline SOCKET Native(void* handle) { return reinterpret_cast<SOCKET>(handle); }
#else
inline int Native(void* handle) { return io::FdFromHandle(handle); }
#endif

constexpr unsigned long kAborted = io::error::kCancelled;
constexpr unsigned long kBadHandle = io::error::kClosed;
constexpr unsigned long kBadParameter = io::error::kInvalidArgument;

constexpr auto kCompletionLimit = std::chrono::seconds(20);

// Waits up to `seconds` for "pong" on a connected socket; true when it came.
// A check that blocks the loop thread until a handler's answer arrives.
inline bool PongArrives(void* socket, long seconds) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Native(socket), &readable);
    timeval limit = {seconds, 0};
    if (select(int(Native(socket)) + 1, &readable, nullptr, nullptr, &limit) != 1) return false;
    char answer[4];
    return recv(Native(socket), answer, sizeof answer, 0) == 4 && std::memcmp(answer, "pong", 4) == 0;
}

struct Completion {
    ThreadLoopForIO::IOContext* context;
    Overlapped* overlapped;
    unsigned long bytes;
    unsigned long error;
};

// Records every completion of the contexts that name it.
class Collector : public ThreadLoopForIO::IOHandler {
public:
    void OnIOCompleted(ThreadLoopForIO::IOContext* context, Overlapped* overlapped, unsigned long bytes,
                       unsigned long error) override {
        std::lock_guard<std::mutex> guard(lock_);
        completions_.push_back({context, overlapped, bytes, error});
        arrived_.notify_all();
    }

    // The completion of overlapped, once it has arrived.
    bool Await(Overlapped* overlapped, Completion* out) {
        std::unique_lock<std::mutex> guard(lock_);
        auto found = [&] {
            for (const Completion& c : completions_) {
                if (c.overlapped == overlapped) {
                    *out = c;
                    return true;
                }
            }
            return false;
        };
        return arrived_.wait_for(guard, kCompletionLimit, found);
    }

    size_t Count() {
        std::lock_guard<std::mutex> guard(lock_);
        return completions_.size();
    }

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<Completion> completions_;
};

class IoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(loop_.Start());
        context_.handler = &collector_;
    }

    void TearDown() override {
        for (void* handle : handles_) io::Close(handle);
        loop_.Wait(true);
    }

    void* Socket() {
        void* handle = nullptr;
        EXPECT_EQ(io::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &handle), 0u);
        handles_.push_back(handle);
        return handle;
    }

    // A socket bound to a free loopback port; listening when asked.
    void* Bound(bool listening, sockaddr_in* address) {
        void* handle = Socket();
        std::memset(address, 0, sizeof *address);
        address->sin_family = AF_INET;
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof *address;
        EXPECT_EQ(bind(Native(handle), reinterpret_cast<sockaddr*>(address), sizeof *address), 0);
        if (listening) {
            EXPECT_EQ(listen(Native(handle), 4), 0);
        }
        EXPECT_EQ(getsockname(Native(handle), reinterpret_cast<sockaddr*>(address), &size), 0);
        return handle;
    }

    void* Registered(void* handle) {
        loop_.RegisterIOHandle(handle, &context_);
        return handle;
    }

    // A registered client connected to a registered server connection,
    // through an accept and a connect that complete on the loop. The server
    // connection is registered with server_context when one is given.
    void ConnectedPair(void** client, void** server, ThreadLoopForIO::IOContext* server_context = nullptr) {
        sockaddr_in address;
        void* listener = Registered(Bound(true, &address));
        *client = Registered(Socket());
        *server = nullptr;
        // Records of their own for every pair: the collector tells
        // completions apart by the Overlapped's address.
        pair_records_.emplace_back();
        io::AcceptRequest& accept = pair_records_.back().accept;
        Overlapped& connect = pair_records_.back().connect;
        ASSERT_EQ(io::StartAccept(listener, &accept), 0u);
        ASSERT_EQ(io::StartConnect(*client, &address, sizeof address, &connect), 0u);

        Completion done;
        ASSERT_TRUE(collector_.Await(&connect, &done));
        EXPECT_EQ(done.error, 0u);
        EXPECT_EQ(done.context, &context_);
        EXPECT_EQ(io::FinishConnect(*client, done.error), 0u);
        ASSERT_TRUE(collector_.Await(&accept.overlapped, &done));
        EXPECT_EQ(done.error, 0u);
        *server = io::FinishAccept(&accept, done.error);
        ASSERT_NE(*server, nullptr);
        handles_.push_back(*server);
        loop_.RegisterIOHandle(*server, server_context != nullptr ? server_context : &context_);
    }

    struct PairRecords {
        io::AcceptRequest accept = {};
        Overlapped connect = {};
    };
    std::deque<PairRecords> pair_records_;
    ThreadLoopForIO loop_;
    Collector collector_;
    ThreadLoopForIO::IOContext context_;
    std::vector<void*> handles_;
};

}  // namespace io_test

#endif  // QUORVEX_TESTS_IO_TEST_SUPPORT_H
