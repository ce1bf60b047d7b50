// What the Win32 completion port does beyond the contract that both
// platforms' ports meet (tests/platform/port_contract_test.cpp): a socket
// read cut off by closesocket, without a cancellation first, still reports
// itself cancelled.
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
