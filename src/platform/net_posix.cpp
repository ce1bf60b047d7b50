// Socket services of the TCP helpers on Linux: inet_pton/inet_ntop, bind and
// listen on the descriptor behind a quorvex_io handle, setsockopt,
// getsockname/getpeername and strerror_r.
#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "quorvex_io.h"

namespace quorvex {
namespace net {
namespace platform {

// These definitions get external linkage only because net.h, included above, declares them extern;
// a const at namespace scope is otherwise private to its file. Widening errno values to unsigned
// long lets portable code compare them directly with the results returned below.
const unsigned long kCancelled = ECANCELED;
const unsigned long kOutOfMemory = ENOMEM;
const unsigned long kInvalidArgument = EINVAL;
const unsigned long kShutDown = ESHUTDOWN;
const unsigned long kConnectionReset = ECONNRESET;

// The functions below view storage as a sockaddr_in, sockaddr_in6 or plain sockaddr, and give its
// full size to the kernel as capacity, so it must hold the largest of them.
static_assert(sizeof(SocketAddress::storage) >= sizeof(sockaddr_storage), "room for any socket address");

unsigned long CreateTcpSocket(int family, void** socket) {
    return io::CreateSocket(family, SOCK_STREAM, IPPROTO_TCP, socket);
}

unsigned long ParseAddress(const std::string& host, unsigned short port, SocketAddress* address) {
    // Both views below share these bytes. Zeroing them first leaves the fields not set here, such
    // as the IPv6 flow label and scope id, at 0.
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
    // On this path storage has been cleared, but length and family keep their earlier values, so
    // the address must not be used.
    return kInvalidArgument;
}

void FormatAddress(const SocketAddress& address, std::string* host, unsigned short* port) {
    char text[INET6_ADDRSTRLEN] = "";
    host->clear();
    *port = 0;
    const sockaddr* any = reinterpret_cast<const sockaddr*>(address.storage);
    // The length is tested first, so a default SocketAddress (length 0) is rejected before its
    // unset storage is read. The cast to int keeps the comparison signed: a negative length fails
    // too, instead of turning into a huge unsigned number.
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

unsigned long BindAndListen(void* socket, const SocketAddress& address, int backlog, const char** operation) {
    int fd = io::FdFromHandle(socket);
    int on = 1;
    // A restarted server can take its port again while old connections
    // linger in TIME_WAIT; Linux still refuses a port another socket listens on.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    *operation = "bind";
    // *operation is set before each call, so an early return names the call that failed; after
    // success it still reads "listen". The socket stays open on failure and remains the caller's
    // to close.
    if (bind(fd, reinterpret_cast<const sockaddr*>(address.storage), socklen_t(address.length)) != 0) return errno;
    *operation = "listen";
    // A negative backlog is passed on as it is: Linux compares it as unsigned, so -1 becomes the
    // largest value and is cut to the system's limit.
    if (listen(fd, backlog) != 0) return errno;
    return 0;
}

void SetNoDelay(void* socket) {
    int on = 1;
    setsockopt(io::FdFromHandle(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool LocalAddress(void* socket, SocketAddress* address) {
    // In and out: the capacity going in, the address's real size coming back. On failure the
    // caller's length and family stay untouched.
    socklen_t length = sizeof address->storage;
    if (getsockname(io::FdFromHandle(socket), reinterpret_cast<sockaddr*>(address->storage), &length) != 0) {
        return false;
    }
    address->length = int(length);
    address->family = reinterpret_cast<sockaddr*>(address->storage)->sa_family;
    return true;
}

bool PeerAddress(void* socket, SocketAddress* address) {
    socklen_t length = sizeof address->storage;
    // Fails with ENOTCONN while the socket has no peer, which the caller sees as false.
    if (getpeername(io::FdFromHandle(socket), reinterpret_cast<sockaddr*>(address->storage), &length) != 0) {
        return false;
    }
    address->length = int(length);
    address->family = reinterpret_cast<sockaddr*>(address->storage)->sa_family;
    return true;
}

bool IsResourceExhaustion(unsigned long error) {
    // EMFILE is the process's descriptor limit, ENFILE the system's. An error tied to one
    // connection, such as ECONNABORTED, gives false.
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

std::string ErrorText(unsigned long code) {
    char buffer[256];
    // The GNU strerror_r returns the text, which need not be in buffer.
    return strerror_r(int(code), buffer, sizeof buffer);
}

// ---- the overlapped calls on the helpers' records ----

static_assert(sizeof(Overlapped) <= sizeof(OperationRecord::storage), "an Overlapped fits its record");
static_assert(sizeof(io::AcceptRequest) <= sizeof(AcceptRecord::storage), "an AcceptRequest fits its record");

namespace {

io::AcceptRequest* Request(AcceptRecord* record) {
    // The request lies at the very start of the record, so both have the same address.
    return static_cast<io::AcceptRequest*>(static_cast<void*>(record->storage));
}

}  // namespace

unsigned long StartRead(void* socket, void* buffer, unsigned long length, OperationRecord* record) {
    // This wipes whatever the record held, so a record may be reused only after its previous
    // operation has completed.
    std::memset(record->storage, 0, sizeof record->storage);
    return io::StartRead(socket, buffer, length, record->overlapped());
}

unsigned long StartWrite(void* socket, const void* data, unsigned long length, OperationRecord* record) {
    std::memset(record->storage, 0, sizeof record->storage);
    return io::StartWrite(socket, data, length, record->overlapped());
}

unsigned long StartAccept(void* listener, AcceptRecord* record) {
    std::memset(record->storage, 0, sizeof record->storage);
    return io::StartAccept(listener, Request(record));
}

// Takes the record as StartAccept and the completion left it; zeroing or reusing it in between
// would lose the accept's state.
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
