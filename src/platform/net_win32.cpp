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

const unsigned long kCancelled = ERROR_OPERATION_ABORTED;
const unsigned long kOutOfMemory = ERROR_NOT_ENOUGH_MEMORY;
const unsigned long kInvalidArgument = ERROR_INVALID_PARAMETER;
const unsigned long kShutDown = WSAESHUTDOWN;
const unsigned long kConnectionReset = WSAECONNRESET;

static_assert(sizeof(SocketAddress::storage) >= sizeof(SOCKADDR_STORAGE), "room for any socket address");

namespace {

SOCKET AsSocket(void* handle) { return static_cast<SOCKET>(reinterpret_cast<UINT_PTR>(handle)); }

}  // namespace

unsigned long CreateTcpSocket(int family, void** socket) {
    return io::CreateSocket(family, SOCK_STREAM, IPPROTO_TCP, socket);
}

unsigned long ParseAddress(const std::string& host, unsigned short port, SocketAddress* address) {
    std::memset(address->storage, 0, sizeof address->storage);
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(address->storage);
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(address->storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        address->length = sizeof *v4;
        address->family = AF_INET;
        return 0;
    }
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        address->length = sizeof *v6;
        address->family = AF_INET6;
        return 0;
    }
    return kInvalidArgument;
}

void FormatAddress(const SocketAddress& address, std::string* host, unsigned short* port) {
    char text[INET6_ADDRSTRLEN] = "";
    host->clear();
    *port = 0;
    const sockaddr* any = reinterpret_cast<const sockaddr*>(address.storage);
    if (address.length >= int(sizeof(sockaddr_in)) && any->sa_family == AF_INET) {
        const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(address.storage);
        if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) *host = text;
        *port = ntohs(v4->sin_port);
    } else if (address.length >= int(sizeof(sockaddr_in6)) && any->sa_family == AF_INET6) {
        const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(address.storage);
        if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) != nullptr) *host = text;
        *port = ntohs(v6->sin6_port);
    }
}

// No SO_REUSEADDR: on Windows it would let another socket take a port that
// is being listened on.
unsigned long BindAndListen(void* socket, const SocketAddress& address, int backlog, const char** operation) {
    *operation = "bind";
    if (bind(AsSocket(socket), reinterpret_cast<const sockaddr*>(address.storage), address.length) != 0) {
        return WSAGetLastError();
    }
    *operation = "listen";
    if (listen(AsSocket(socket), backlog) != 0) return WSAGetLastError();
    return 0;
}

void SetNoDelay(void* socket) {
    BOOL on = TRUE;
    setsockopt(AsSocket(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

bool LocalAddress(void* socket, SocketAddress* address) {
    int length = sizeof address->storage;
    if (getsockname(AsSocket(socket), reinterpret_cast<sockaddr*>(address->storage), &length) != 0) return false;
    address->length = length;
    address->family = reinterpret_cast<sockaddr*>(address->storage)->sa_family;
    return true;
}

bool PeerAddress(void* socket, SocketAddress* address) {
    int length = sizeof address->storage;
    if (getpeername(AsSocket(socket), reinterpret_cast<sockaddr*>(address->storage), &length) != 0) return false;
    address->length = length;
    address->family = reinterpret_cast<sockaddr*>(address->storage)->sa_family;
    return true;
}

bool IsResourceExhaustion(unsigned long error) {
    return error == WSAEMFILE || error == WSAENOBUFS || error == ERROR_NOT_ENOUGH_MEMORY ||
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

}  // namespace platform
}  // namespace net
}  // namespace quorvex
