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

// Runs TCP operations on opaque void* sockets through Winsock and the io layer; failures come back
// as error codes or false. Addresses travel as raw sockaddr bytes plus a length: ParseAddress,
// LocalAddress and PeerAddress fill them in, and BindAndListen, StartConnect and FormatAddress
// read them. The Start functions zero a record of the caller and start an overlapped operation in
// it, so the record must stay in place until the completion arrives. FinishAccept and
// FinishConnect then take the error of that completion.
const unsigned long kCancelled = ERROR_OPERATION_ABORTED;
const unsigned long kOutOfMemory = ERROR_NOT_ENOUGH_MEMORY;
const unsigned long kInvalidArgument = ERROR_INVALID_PARAMETER;
const unsigned long kShutDown = WSAESHUTDOWN;
const unsigned long kConnectionReset = WSAECONNRESET;

static_assert(sizeof(SocketAddress::storage) >= sizeof(SOCKADDR_STORAGE), "room for any socket address");

namespace {

// SOCKET is a pointer-sized integer, so the cast goes through UINT_PTR to keep the full width on
// 64-bit Windows.
SOCKET AsSocket(void* handle) { return static_cast<SOCKET>(reinterpret_cast<UINT_PTR>(handle)); }

}  // namespace

unsigned long CreateTcpSocket(int family, void** socket) {
    return io::CreateSocket(family, SOCK_STREAM, IPPROTO_TCP, socket);
}

unsigned long ParseAddress(const std::string& host, unsigned short port, SocketAddress* address) {
    // Clears the fields not set below, such as the IPv6 flow label and scope id; a parsed IPv6
    // address therefore has scope 0.
    std::memset(address->storage, 0, sizeof address->storage);
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(address->storage);
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(address->storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        // The port is stored in network byte order: 8080 (0x1F90) becomes the bytes 1F 90.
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
    // The length is tested before the family is read, so an empty or cut-off address is not
    // interpreted; it leaves the host empty and the port 0, as an unknown family does.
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
    // The result is dropped because a failure only leaves Nagle's algorithm on: small writes may
    // be delayed, but the connection still works.
    setsockopt(AsSocket(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

bool LocalAddress(void* socket, SocketAddress* address) {
    // Goes in as the room available and comes back as the size of the address written. On failure
    // the address keeps its old length and family.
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
    // Winsock and plain Win32 codes are both tested, since a failed socket operation can report
    // either kind.
    return error == WSAEMFILE || error == WSAENOBUFS || error == ERROR_NOT_ENOUGH_MEMORY ||
           error == ERROR_NO_SYSTEM_RESOURCES;
}

std::string ErrorText(unsigned long code) {
    char buffer[256];
    // Without IGNORE_INSERTS, a system message containing %1 would make the call look for
    // arguments that are not passed. An unknown code, or a text too long for the buffer, gives
    // length 0 and so "error".
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                  buffer, sizeof buffer, nullptr);
    // System messages usually end in a period and a line break: "Access is denied.\r\n" becomes
    // "Access is denied", ready to be placed inside a longer message.
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r' || buffer[length - 1] == ' ' ||
                          buffer[length - 1] == '.')) {
        --length;
    }
    if (length == 0) return "error";
    return std::string(buffer, length);
}

// ---- the overlapped calls on the helpers' records ----

static_assert(sizeof(Overlapped) <= sizeof(OperationRecord::storage), "an Overlapped fits its record");
static_assert(sizeof(io::AcceptRequest) <= sizeof(AcceptRecord::storage), "an AcceptRequest fits its record");

namespace {

io::AcceptRequest* Request(AcceptRecord* record) {
    return static_cast<io::AcceptRequest*>(static_cast<void*>(record->storage));
}

}  // namespace

// WSARecv and WSASend rather than ReadFile and WriteFile: under Wine a
// WriteFile on a socket that has to wait for buffer space never completes.
// Either way the completion reaches the socket's port.
unsigned long StartRead(void* socket, void* buffer, unsigned long length, OperationRecord* record) {
    // No old status or event handle may remain in the OVERLAPPED. The record must therefore have
    // no operation in flight when it is reused.
    std::memset(record->storage, 0, sizeof record->storage);
    // Winsock copies this descriptor before the call returns, so it may be a local; the buffer it
    // points to must last until the completion.
    WSABUF piece;
    piece.len = length;
    piece.buf = static_cast<char*>(buffer);
    DWORD flags = 0;
    // The byte count pointer is null because the count arrives with the completion. Finishing at
    // once and WSA_IO_PENDING both return 0, meaning started; another value means that no
    // completion will follow.
    if (WSARecv(AsSocket(socket), &piece, 1, nullptr, &flags, record->overlapped(), nullptr) == 0) return 0;
    int error = WSAGetLastError();
    return error == WSA_IO_PENDING ? 0 : error;
}

unsigned long StartWrite(void* socket, const void* data, unsigned long length, OperationRecord* record) {
    std::memset(record->storage, 0, sizeof record->storage);
    WSABUF piece;
    piece.len = length;
    // WSABUF has no const variant; WSASend only reads the data.
    piece.buf = const_cast<char*>(static_cast<const char*>(data));
    if (WSASend(AsSocket(socket), &piece, 1, nullptr, 0, record->overlapped(), nullptr) == 0) return 0;
    int error = WSAGetLastError();
    return error == WSA_IO_PENDING ? 0 : error;
}

unsigned long StartAccept(void* listener, AcceptRecord* record) {
    std::memset(record->storage, 0, sizeof record->storage);
    return io::StartAccept(listener, Request(record));
}

// Needs the same record that StartAccept was given, not cleared or reused in between, because the
// request's state lives in it.
void* FinishAccept(AcceptRecord* record, unsigned long error) { return io::FinishAccept(Request(record), error); }

unsigned long StartConnect(void* socket, const SocketAddress& address, OperationRecord* record) {
    std::memset(record->storage, 0, sizeof record->storage);
    return io::StartConnect(socket, address.storage, address.length, record->overlapped());
}

unsigned long FinishConnect(void* socket, unsigned long error) { return io::FinishConnect(socket, error); }

void CloseSocket(void* socket) { io::Close(socket); }

}  // namespace platform
}  // namespace net
}  // namespace quorvex
