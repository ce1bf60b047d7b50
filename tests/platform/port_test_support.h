// What the completion port suite shares: a fresh port of the backend under
// test per test, run on io_uring and epoll on Linux and on the Win32
// completion port on Windows, handles that the fixture closes, and each
// platform's codes for what the contract leaves to the platform. The
// contract tests (port_contract_test.cpp) and the Linux port's own tests use
// the same fixture, so it lives in a named namespace.
#ifndef QUORVEX_TESTS_PLATFORM_PORT_TEST_SUPPORT_H
#define QUORVEX_TESTS_PLATFORM_PORT_TEST_SUPPORT_H

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>
#endif

#include <algorithm>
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
#if !defined(_WIN32)
#include "platform/linux/port_posix.h"
#endif
#include "quorvex_io.h"
#include "test_support.h"
#include "yelk.h"

namespace port_test {

using quorvex::Overlapped;
using quorvex::kernel::PortHandle;
namespace kernel = quorvex::kernel;
namespace io = quorvex::io;

#if defined(_WIN32)
// Windows has one kind of port, its own.
enum class PortBackend { kWin32 };
constexpr PortBackend kBackends[] = {PortBackend::kWin32};
// What a dequeue that found nothing before its limit reports (WAIT_TIMEOUT).
constexpr uint32_t kDequeueTimedOut = kernel::kWaitTimeout;
// How much earlier than its limit a timed wait may end: the timer
// granularity of Windows and Wine.
constexpr int64_t kEarlyWakeMs = 2;
#else
using quorvex::kernel::detail::PortBackend;
constexpr PortBackend kBackends[] = {PortBackend::kIoUring, PortBackend::kEpoll};
constexpr uint32_t kDequeueTimedOut = ETIMEDOUT;
constexpr int64_t kEarlyWakeMs = 0;

constexpr unsigned long Code(int error) { return static_cast<unsigned long>(error); }
#endif
// The platform's invalid-handle code (EBADF, ERROR_INVALID_HANDLE).
constexpr uint32_t kInvalidHandle = uint32_t(io::error::kClosed);

// A dequeued packet.
struct Packet {
    bool ok = false;
    uint32_t bytes = 0;
    uintptr_t key = 0;
    Overlapped* overlapped = nullptr;
    uint32_t error = 0;
};

inline Packet Dequeue(PortHandle port, uint32_t milliseconds) {
    Packet packet;
    packet.ok = kernel::PortDequeue(port, &packet.bytes, &packet.key, &packet.overlapped, milliseconds);
    if (!packet.ok) packet.error = kernel::LastError();
    return packet;
}

// Generous: a completion that is due arrives well within this.
constexpr uint32_t kCompletionLimitMs = 10000;

inline std::string BackendName(const ::testing::TestParamInfo<PortBackend>& info) {
#if defined(_WIN32)
    return info.param == PortBackend::kWin32 ? "Win32" : "";
#else
    return info.param == PortBackend::kIoUring ? "IoUring" : "Epoll";
#endif
}

class PortTest : public ::testing::TestWithParam<PortBackend> {
protected:
    void SetUp() override {
#if defined(_WIN32)
        port_ = kernel::PortCreate();
        ASSERT_NE(port_, nullptr) << kernel::LastError();
        ASSERT_EQ(kernel::PortKind(port_), int(io::kWin32Port));
#else
        kernel::detail::ForcePortBackend(GetParam());
        port_ = kernel::PortCreate();
        if (port_ == nullptr && GetParam() == PortBackend::kIoUring) {
            GTEST_SKIP() << "the kernel refuses io_uring (errno " << kernel::LastError() << ")";
        }
        ASSERT_NE(port_, nullptr) << kernel::LastError();
        ASSERT_EQ(kernel::detail::GetPortBackend(port_), GetParam());
        std::cout << "[ backend  ] " << kernel::detail::PortBackendName(GetParam()) << std::endl;
#endif
    }

    void TearDown() override {
        for (void* handle : handles_) io::Close(handle);
        if (port_ != nullptr) kernel::PortClose(port_);
#if !defined(_WIN32)
        kernel::detail::ForcePortBackend(PortBackend::kAutomatic);
#endif
    }

    // Two connected stream sockets, closed by TearDown.
    void SocketPair(void* handles[2]) {
#if defined(_WIN32)
        void* listener = nullptr;
        ASSERT_EQ(io::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &listener), 0u);
        const SOCKET listening = reinterpret_cast<SOCKET>(listener);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof address;
        const bool ready = bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           listen(listening, 1) == 0 &&
                           getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size) == 0;
        if (!ready) io::Close(listener);
        ASSERT_TRUE(ready) << WSAGetLastError();
        ASSERT_EQ(io::CreateSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &handles[0]), 0u);
        handles_.push_back(handles[0]);
        const bool connected = connect(reinterpret_cast<SOCKET>(handles[0]),
                                       reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const SOCKET accepted = connected ? accept(listening, nullptr, nullptr) : INVALID_SOCKET;
        io::Close(listener);
        ASSERT_NE(accepted, INVALID_SOCKET) << WSAGetLastError();
        handles[1] = reinterpret_cast<void*>(accepted);
        handles_.push_back(handles[1]);
#else
        int fds[2];
        StreamPair(true, fds);
        handles[0] = Own(fds[0]);
        handles[1] = Own(fds[1]);
#endif
    }

    // Takes a handle that the test closes itself from TearDown's list.
    void Disown(void* handle) { handles_.erase(std::find(handles_.begin(), handles_.end(), handle)); }

#if !defined(_WIN32)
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
#endif

    PortHandle port_ = nullptr;
    std::vector<void*> handles_;
};

}  // namespace port_test

#endif  // QUORVEX_TESTS_PLATFORM_PORT_TEST_SUPPORT_H
