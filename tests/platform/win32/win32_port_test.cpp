// The completion port of the Win32 backend, through kernel.h: packets come
// back exactly as posted, an empty port times out without a packet and never
// early, a null port and an armed failure switch fail the call with the
// expected last error, a handle belongs to one port for its whole life, and
// an operation ended by the closing of its handle reports itself cancelled.
#include <winsock2.h>
#include <windows.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "platform/kernel.h"
#include "platform/ovx.h"
#include "test_support.h"

namespace {

using namespace quorvex;

struct PortCloser {
    kernel::PortHandle port;
    ~PortCloser() {
        if (port != nullptr) kernel::PortClose(port);
    }
};

// An overlapped temporary file, deleted when closed.
struct TempFile {
    HANDLE handle = INVALID_HANDLE_VALUE;
    TempFile() {
        char folder[MAX_PATH], path[MAX_PATH];
        if (GetTempPathA(MAX_PATH, folder) == 0 || GetTempFileNameA(folder, "qvx", 0, path) == 0) return;
        handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_FLAG_OVERLAPPED | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    }
    ~TempFile() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

TEST(Win32Port, PacketsComeBackAsPostedInOrder) {
    PortCloser port{kernel::PortCreate()};
    ASSERT_NE(port.port, nullptr);
    Overlapped* const first = reinterpret_cast<Overlapped*>(uintptr_t(0x1000));
    Overlapped* const second = reinterpret_cast<Overlapped*>(uintptr_t(0x2000));
    ASSERT_TRUE(kernel::PortPost(port.port, 7, 0x11, first));
    ASSERT_TRUE(kernel::PortPost(port.port, 0, 0x22, second));

    struct { uint32_t bytes; uintptr_t key; Overlapped* overlapped; } expected[] = {
        {7, 0x11, first}, {0, 0x22, second}};
    for (const auto& packet : expected) {
        uint32_t bytes = 99;
        uintptr_t key = 99;
        Overlapped* overlapped = nullptr;
        ASSERT_TRUE(kernel::PortDequeue(port.port, &bytes, &key, &overlapped, 0));
        EXPECT_EQ(bytes, packet.bytes);
        EXPECT_EQ(key, packet.key);
        EXPECT_EQ(overlapped, packet.overlapped);
    }
}

TEST(Win32Port, EmptyPortTimesOutWithoutPacketAndNeverEarly) {
    PortCloser port{kernel::PortCreate()};
    ASSERT_NE(port.port, nullptr);
    constexpr uint32_t kWaitMs = 30;
    constexpr int64_t kSlackUs = 2000;  // timer granularity under Wine and Windows
    uint32_t bytes = 0;
    uintptr_t key = 0;
    Overlapped* overlapped = reinterpret_cast<Overlapped*>(uintptr_t(1));
    const int64_t start = OVX_TimeNow();
    EXPECT_FALSE(kernel::PortDequeue(port.port, &bytes, &key, &overlapped, kWaitMs));
    const int64_t waited = OVX_TimeNow() - start;
    EXPECT_EQ(overlapped, nullptr);
    EXPECT_EQ(kernel::LastError(), uint32_t(WAIT_TIMEOUT));
    EXPECT_GE(waited, int64_t(kWaitMs) * 1000 - kSlackUs);
    EXPECT_LT(waited, int64_t(kWaitMs) * 1000 + 5000000);
}

TEST(Win32Port, NullPortFailsEveryCallWithInvalidHandle) {
    TempFile file;
    ASSERT_NE(file.handle, INVALID_HANDLE_VALUE);
    uint32_t bytes = 0;
    uintptr_t key = 0;
    Overlapped* overlapped = reinterpret_cast<Overlapped*>(uintptr_t(1));

    SetLastError(0);
    EXPECT_FALSE(kernel::PortAssociate(nullptr, file.handle, 1));
    EXPECT_EQ(kernel::LastError(), uint32_t(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(kernel::PortPost(nullptr, 0, 0, nullptr));
    EXPECT_EQ(kernel::LastError(), uint32_t(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(kernel::PortDequeue(nullptr, &bytes, &key, &overlapped, kernel::kInfinite));
    EXPECT_EQ(overlapped, nullptr);
    EXPECT_EQ(kernel::LastError(), uint32_t(ERROR_INVALID_HANDLE));

    // The failed association did not give the handle a port of its own.
    PortCloser port{kernel::PortCreate()};
    EXPECT_TRUE(kernel::PortAssociate(port.port, file.handle, 1));
}

TEST(Win32Port, HandleBelongsToOnePort) {
    TempFile file;
    ASSERT_NE(file.handle, INVALID_HANDLE_VALUE);
    PortCloser first{kernel::PortCreate()}, second{kernel::PortCreate()};
    ASSERT_TRUE(kernel::PortAssociate(first.port, file.handle, 1));
    EXPECT_FALSE(kernel::PortAssociate(second.port, file.handle, 2));
    EXPECT_EQ(kernel::LastError(), uint32_t(ERROR_INVALID_PARAMETER));
}

TEST(Win32Port, ArmedSwitchFailsTheCallWithItsError) {
    PortCloser port{kernel::PortCreate()};
    ASSERT_NE(port.port, nullptr);
    TempFile file;
    ASSERT_NE(file.handle, INVALID_HANDLE_VALUE);
    struct Case {
        fault::Site site;
        int32_t error;
    } cases[] = {{fault::kPortCreate, 1450}, {fault::kPortAssociate, 87}, {fault::kPortPost, 1816}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site);
        qt::FailGuard guard(c.site, 1, c.error);
        bool failed = false;
        switch (c.site) {
            case fault::kPortCreate: {
                PortCloser created{kernel::PortCreate()};
                failed = created.port == nullptr;
                break;
            }
            case fault::kPortAssociate:
                failed = !kernel::PortAssociate(port.port, file.handle, 1);
                break;
            default:
                failed = !kernel::PortPost(port.port, 0, 0, nullptr);
                break;
        }
        EXPECT_TRUE(failed);
        EXPECT_EQ(kernel::LastError(), uint32_t(c.error));
    }
    // Each switch failed one call only: the real calls succeed again.
    EXPECT_TRUE(kernel::PortAssociate(port.port, file.handle, 1));
    EXPECT_TRUE(kernel::PortPost(port.port, 0, 0, nullptr));
}

// A socket read left in flight when its socket is closed without a
// cancellation first (as when a start call races with io::Close on another
// thread) ends as cancelled, with 0 bytes: the code a handler is promised for
// an operation cut off by Close, whichever code the system gave (Wine gives
// ERROR_HANDLES_CLOSED).
TEST(Win32Port, AReadEndedByTheClosingOfItsSocketReportsOperationAborted) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET socket = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_NE(socket, INVALID_SOCKET);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    PortCloser port{kernel::PortCreate()};
    ASSERT_TRUE(kernel::PortAssociate(port.port, reinterpret_cast<HANDLE>(socket), 5));
    OVERLAPPED read = {};
    char buffer[16];
    WSABUF piece = {sizeof buffer, buffer};
    DWORD flags = 0;
    ASSERT_NE(WSARecv(socket, &piece, 1, nullptr, &flags, &read, nullptr), 0);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    ASSERT_EQ(closesocket(socket), 0);
    uint32_t bytes = 99;
    uintptr_t key = 0;
    Overlapped* overlapped = nullptr;
    EXPECT_FALSE(kernel::PortDequeue(port.port, &bytes, &key, &overlapped, 20000));
    ASSERT_EQ(overlapped, reinterpret_cast<Overlapped*>(&read));
    EXPECT_EQ(kernel::LastError(), uint32_t(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(key, 5u);
    WSACleanup();
}

}  // namespace
