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

static_assert(sizeof(SocketAddress::storage) >= sizeof(sockaddr_storage), "room for any socket address");

unsigned long BindAndListen(void* socket, const SocketAddress& address, int backlog, const char** operation) {
    int fd = io::FdFromHandle(socket);
    int on = 1;
    // A restarted server can take its port again while old connections
    // linger in TIME_WAIT; Linux still refuses a port another socket listens on.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    *operation = "bind";
    if (bind(fd, reinterpret_cast<const sockaddr*>(address.storage), socklen_t(address.length)) != 0) return errno;
    *operation = "listen";
    if (listen(fd, backlog < 0 ? SOMAXCONN : backlog) != 0) return errno;
    return 0;
}

unsigned long ShutdownSend(void* socket) {
    return shutdown(io::FdFromHandle(socket), SHUT_WR) == 0 ? 0 : errno;
}

void SetNoDelay(void* socket) {
    int on = 1;
    setsockopt(io::FdFromHandle(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

namespace {

// getsockname or getpeername into *address.
bool SocketName(int (*call)(int, sockaddr*, socklen_t*), void* socket, SocketAddress* address) {
    socklen_t length = sizeof address->storage;
    if (call(io::FdFromHandle(socket), reinterpret_cast<sockaddr*>(address->storage), &length) != 0) return false;
    address->length = int(length);
    address->family = reinterpret_cast<sockaddr*>(address->storage)->sa_family;
    return true;
}

}  // namespace

bool LocalAddress(void* socket, SocketAddress* address) { return SocketName(getsockname, socket, address); }

bool PeerAddress(void* socket, SocketAddress* address) { return SocketName(getpeername, socket, address); }

bool IsResourceExhaustion(unsigned long error) {
    return io::error::Canonical(error) == io::error::kOutOfDescriptors || error == ENOBUFS ||
           error == io::error::kOutOfMemory;
}

std::string ErrorText(unsigned long code) {
    char buffer[256];
    // The GNU strerror_r returns the text, which need not be in buffer.
    return strerror_r(int(code), buffer, sizeof buffer);
}

#include "platform/net_shared.inc"

}  // namespace platform
}  // namespace net
}  // namespace quorvex
