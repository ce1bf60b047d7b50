// Socket services of the TCP helpers on Windows: inet_pton/inet_ntop, bind
// and listen, setsockopt, getsockname/getpeername and FormatMessageA, on the
// SOCKETs that quorvex_io handles are.
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/net.h"
#include "quorvex_io.h"

namespace quorvex {
namespace net {
namespace platform {

// quorvex_io.h spells the Windows codes as numbers (it includes no system
// header); these are the names they stand for.
static_assert(io::error::kCancelled == ERROR_OPERATION_ABORTED && io::error::kCancelled == WSA_OPERATION_ABORTED, "");
static_assert(io::error::kClosed == ERROR_INVALID_HANDLE, "");
static_assert(io::error::kReset == WSAECONNRESET, "");
static_assert(io::error::kRefused == WSAECONNREFUSED, "");
static_assert(io::error::kTimedOut == WSAETIMEDOUT, "");
static_assert(io::error::kEndOfFile == ERROR_HANDLE_EOF, "");
static_assert(io::error::kWouldBlock == WSAEWOULDBLOCK, "");
static_assert(io::error::kShutDown == WSAESHUTDOWN, "");
static_assert(io::error::kInvalidArgument == ERROR_INVALID_PARAMETER, "");
static_assert(io::error::kOutOfMemory == ERROR_NOT_ENOUGH_MEMORY, "");
static_assert(io::error::kOutOfDescriptors == WSAEMFILE, "");
static_assert(io::error::Canonical(ERROR_NETNAME_DELETED) == WSAECONNRESET, "");
static_assert(io::error::Canonical(ERROR_CONNECTION_REFUSED) == WSAECONNREFUSED, "");
static_assert(io::error::Canonical(ERROR_SEM_TIMEOUT) == WSAETIMEDOUT, "");
static_assert(io::error::Canonical(WSAENOTSOCK) == ERROR_INVALID_HANDLE, "");
static_assert(io::error::Canonical(ERROR_TOO_MANY_OPEN_FILES) == WSAEMFILE, "");

static_assert(sizeof(SocketAddress::storage) >= sizeof(SOCKADDR_STORAGE), "room for any socket address");

namespace {

SOCKET AsSocket(void* handle) { return static_cast<SOCKET>(reinterpret_cast<UINT_PTR>(handle)); }

}  // namespace

// No SO_REUSEADDR: on Windows it would let another socket take a port that
// is being listened on.
unsigned long BindAndListen(void* socket, const SocketAddress& address, int backlog, const char** operation) {
    *operation = "bind";
    if (bind(AsSocket(socket), reinterpret_cast<const sockaddr*>(address.storage), address.length) != 0) {
        return WSAGetLastError();
    }
    *operation = "listen";
    if (listen(AsSocket(socket), backlog < 0 ? SOMAXCONN : backlog) != 0) return WSAGetLastError();
    return 0;
}

unsigned long ShutdownSend(void* socket) {
    return shutdown(AsSocket(socket), SD_SEND) == 0 ? 0 : WSAGetLastError();
}

void SetNoDelay(void* socket) {
    BOOL on = TRUE;
    setsockopt(AsSocket(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// getsockname or getpeername into *address.
bool SocketName(int (WSAAPI* call)(SOCKET, sockaddr*, int*), void* socket, SocketAddress* address) {
    int length = sizeof address->storage;
    if (call(AsSocket(socket), reinterpret_cast<sockaddr*>(address->storage), &length) != 0) return false;
    address->length = length;
    address->family = reinterpret_cast<sockaddr*>(address->storage)->sa_family;
    return true;
}

bool LocalAddress(void* socket, SocketAddress* address) { return SocketName(getsockname, socket, address); }

bool PeerAddress(void* socket, SocketAddress* address) { return SocketName(getpeername, socket, address); }

bool IsResourceExhaustion(unsigned long error) {
    // An accept reports running out of descriptors with the Winsock code;
    // the system's ERROR_TOO_MANY_OPEN_FILES comes from file calls.
    return error == io::error::kOutOfDescriptors || error == WSAENOBUFS || error == io::error::kOutOfMemory ||
           error == ERROR_NO_SYSTEM_RESOURCES;
}

std::string ErrorText(unsigned long code) {
    char buffer[256];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                  buffer, sizeof buffer, nullptr);
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r' || buffer[length - 1] == ' ' ||
                          buffer[length - 1] == '.')) {
        --length;
    }
    if (length == 0) return "error";
    return std::string(buffer, length);
}

#include "platform/net_shared.inc"

}  // namespace platform
}  // namespace net
}  // namespace quorvex
