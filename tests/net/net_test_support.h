// What the TCP helpers' suite shares: a running loop with a TcpService, a
// listener on a free loopback port, helper clients whose callbacks fill a
// Record, a plain blocking client, byte patterns, and each platform's error
// codes named once. The suite's files use it from their own anonymous
// namespace; the fixture lives in a named one so that every file sees the
// same class. On Linux the suite also runs on the epoll backend.
#ifndef QUORVEX_TESTS_NET_TEST_SUPPORT_H
#define QUORVEX_TESTS_NET_TEST_SUPPORT_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "alloc_fault.h"
#include "quorvex.h"
#include "quorvex_fn.h"
#include "quorvex_io.h"
#include "quorvex_net.h"
#include "test_support.h"

namespace net_test {

using quorvex::ThreadLoopForIO;
using quorvex::net::Endpoint;
using quorvex::net::Error;
using quorvex::net::Listener;
using quorvex::net::Stream;
using quorvex::net::TcpService;

#if defined(_WIN32)
typedef SOCKET RawSocket;
constexpr unsigned long kInUse = WSAEADDRINUSE;
inline RawSocket Native(void* handle) { return reinterpret_cast<SOCKET>(handle); }
inline void CloseRaw(RawSocket s) { closesocket(s); }
#else
typedef int RawSocket;
constexpr unsigned long kInUse = EADDRINUSE;
inline RawSocket Native(void* handle) { return quorvex::io::FdFromHandle(handle); }
inline void CloseRaw(RawSocket s) { close(s); }
#endif
namespace codes = quorvex::io::error;
constexpr unsigned long kCancelled = codes::kCancelled;
constexpr unsigned long kBadAddress = codes::kInvalidArgument;
constexpr unsigned long kShutDown = codes::kShutDown;
constexpr unsigned long kTimedOut = codes::kTimedOut;
constexpr unsigned long kNoMemory = codes::kOutOfMemory;

constexpr auto kLimit = std::chrono::seconds(60);

// Closing with a zero linger time resets the connection instead of ending it.
inline void ResetOnClose(RawSocket socket) {
    linger option;
    option.l_onoff = 1;
    option.l_linger = 0;
    setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option), sizeof option);
}

// A plain blocking client: the other end is not written on the helpers.
class RawClient {
public:
    explicit RawClient(unsigned short port) {
        void* handle = nullptr;
        EXPECT_EQ(quorvex::io::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &handle), 0u);
        socket_ = Native(handle);
        sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        EXPECT_EQ(connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~RawClient() { CloseRaw(socket_); }

    void Send(const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            int n = send(socket_, data.data() + sent, int(data.size() - sent), 0);
            ASSERT_GT(n, 0);
            sent += size_t(n);
        }
    }
    void EndWriting() {
#if defined(_WIN32)
        shutdown(socket_, SD_SEND);
#else
        shutdown(socket_, SHUT_WR);
#endif
    }
    // Everything until the peer ends the stream (or resets it).
    std::string ReceiveAll() {
        std::string all;
        char buffer[65536];
        for (;;) {
            int n = recv(socket_, buffer, sizeof buffer, 0);
            if (n <= 0) return all;
            all.append(buffer, size_t(n));
        }
    }
    RawSocket socket() const { return socket_; }

private:
    RawSocket socket_;
};

// size bytes that differ from one stream to the next (seed).
inline std::string Pattern(size_t size, unsigned seed) {
    std::string data(size, '\0');
    uint32_t state = 2463534242u ^ seed;
    for (size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        data[i] = char(state);
    }
    return data;
}

// What one connection saw, written on the loop thread, read by the test
// after the gate it waits on has opened.
struct Record {
    Stream* stream = nullptr;
    std::string received;
    size_t expected = 0;  // opens `complete` once this much has arrived
    int connects = 0;
    int closes = 0;
    int ends = 0;  // read callbacks with size 0
    size_t queued_at_close = 0;
    int drains = 0;  // drain callbacks
    Error connect_error;
    Error close_reason;
    qt::Gate connected;
    qt::Gate complete;
    qt::Gate closed;
};

// Reads into the record and notes the close.
inline void Track(Stream& stream, Record* record) {
    record->stream = &stream;
    stream.OnClose([record](Stream&, const Error& reason) {
        ++record->closes;
        record->close_reason = reason;
        record->stream = nullptr;
        record->closed.Open();
    });
    stream.Read([record](Stream&, const char* data, size_t size) {
        if (size == 0) ++record->ends;
        record->received.append(data == nullptr ? "" : data, size);
        if (record->expected > 0 && record->received.size() >= record->expected) record->complete.Open();
    });
}

class NetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(loop_.Start());
        tcp_.reset(new TcpService(loop_));
    }

    void TearDown() override {
        if (tcp_) {  // a test may have destroyed it itself
            tcp_->Shutdown();
            EXPECT_EQ(tcp_->LiveCount(), 0u);
            tcp_.reset();
        }
        loop_.Wait(false);
    }

    // Runs fn on the loop thread and returns once it has.
    void OnLoop(std::function<void()> fn) {
        struct Call : quorvex::Task {
            std::function<void()> fn;
            void Execute() override { fn(); }
        } call;
        call.fn = std::move(fn);
        loop_.PostTask(&call, true);
    }

    // A listener on a free loopback port; on_accept gets every connection.
    Listener* Listen(TcpService::AcceptHandler on_accept) {
        Error error;
        Listener* listener = tcp_->Listen({"127.0.0.1", 0}, std::move(on_accept), &error);
        EXPECT_NE(listener, nullptr) << error.Text();
        if (listener != nullptr) port_ = listener->Local().port;
        return listener;
    }

    // A server that echoes every byte of every connection.
    Listener* ListenEcho() {
        return Listen([](Stream& stream) {
            stream.Read([](Stream& s, const char* data, size_t size) { s.Write(data, size); });
        });
    }

    // Connects a helper client; on_connected runs on the loop once connected.
    void Connect(Record* record, std::function<void(Stream&)> on_connected = nullptr) {
        tcp_->Connect({"127.0.0.1", port_}, [record, on_connected](Stream* stream, const Error& error) {
            ++record->connects;
            record->connect_error = error;
            if (stream != nullptr) {
                Track(*stream, record);
                if (on_connected) on_connected(*stream);
            } else {
                record->closed.Open();
            }
            record->connected.Open();
        });
    }

    // A record that outlives the service's callbacks: the fixture destroys
    // it after TearDown's Shutdown.
    Record* NewRecord() {
        records_.emplace_back(new Record);
        return records_.back().get();
    }

    std::vector<std::unique_ptr<Record>> records_;
    ThreadLoopForIO loop_;
    std::unique_ptr<TcpService> tcp_;
    unsigned short port_ = 0;
};

}  // namespace net_test

#endif  // QUORVEX_TESTS_NET_TEST_SUPPORT_H
