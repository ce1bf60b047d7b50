// The Linux completion port's socket and epoll calls made straight to the
// kernel, and what a short read proves about what is left to read.
#ifndef QUORVEX_PLATFORM_PORT_POSIX_SYSCALLS_H
#define QUORVEX_PLATFORM_PORT_POSIX_SYSCALLS_H

#include <linux/time_types.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace quorvex {
namespace kernel {
namespace port_internal {

// The port's own socket calls go straight to the kernel. They must not be
// cancellation points (the port may hold its lock around them), and the C
// library's cancellation bookkeeping, which it does around every such call
// in a process with more than one thread, is a measurable part of a small
// echo's cost.
inline ssize_t ReceiveFromSocket(int fd, void* buffer, size_t length, int flags) {
#ifdef SYS_recvfrom
    return ssize_t(syscall(SYS_recvfrom, fd, buffer, length, flags, nullptr, nullptr));
#else
    return recv(fd, buffer, length, flags);
#endif
}

inline ssize_t SendToSocket(int fd, const void* buffer, size_t length, int flags) {
#ifdef SYS_sendto
    return ssize_t(syscall(SYS_sendto, fd, buffer, length, flags, nullptr, 0));
#else
    return send(fd, buffer, length, flags);
#endif
}

// epoll_wait, straight to the kernel as the socket calls above.
inline int EpollWait(int epoll_fd, epoll_event* events, int capacity, int timeout_ms) {
#ifdef SYS_epoll_wait
    return int(syscall(SYS_epoll_wait, epoll_fd, events, capacity, timeout_ms));
#else
    return epoll_wait(epoll_fd, events, capacity, timeout_ms);
#endif
}

// epoll_wait for at most `nanoseconds` (more than 0), ending to the
// nanosecond where the kernel has epoll_pwait2 (5.11 on), otherwise after the
// whole milliseconds rounded up: never before the time is up unless
// something is reported.
inline int EpollWaitNanoseconds(int epoll_fd, epoll_event* events, int capacity, int64_t nanoseconds) {
#ifdef SYS_epoll_pwait2
    static std::atomic<bool> lacking{false};
    if (!lacking.load(std::memory_order_relaxed)) {
        // The kernel's own timespec, 64-bit on every pointer width.
        __kernel_timespec timeout;
        timeout.tv_sec = nanoseconds / 1000000000;
        timeout.tv_nsec = nanoseconds % 1000000000;
        const long count = syscall(SYS_epoll_pwait2, epoll_fd, events, capacity, &timeout, nullptr, 0);
        if (count >= 0 || errno != ENOSYS) return int(count);
        lacking.store(true, std::memory_order_relaxed);
    }
#endif
    const int64_t milliseconds = (nanoseconds + 999999) / 1000000;
    return EpollWait(epoll_fd, events, capacity, milliseconds > INT_MAX ? INT_MAX : int(milliseconds));
}

// Whether fd is a TCP socket: there a short read leaves nothing to read, so
// that it takes up what an edge-triggered epoll reported. Other sockets
// (datagrams, Unix sockets passing descriptors or credentials) may leave
// data behind a short read.
inline bool IsTcpSocket(int fd) {
    int protocol = 0;
    socklen_t size = sizeof protocol;
    return getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == IPPROTO_TCP;
}

// Urgent data, the end of the stream and errors stay readable without a new
// edge: once epoll has reported one of them, a short read proves nothing.
constexpr uint32_t kShortReadsProveNothing = EPOLLPRI | EPOLLRDHUP | EPOLLHUP | EPOLLERR;

// The most bytes Linux moves in one read or write (MAX_RW_COUNT): a read of
// more may be short with data still waiting.
constexpr uint64_t kLongestTransfer = 0x7FFFF000;

// True when a read of length bytes that brought result stopped short for
// want of data, on a socket where short reads drain: only a read within
// the kernel's cap on one transfer is short for that reason.
inline bool CameShort(int64_t result, uint64_t length) {
    return result > 0 && uint64_t(result) < length && length <= kLongestTransfer;
}

}  // namespace port_internal
}  // namespace kernel
}  // namespace quorvex

#endif  // QUORVEX_PLATFORM_PORT_POSIX_SYSCALLS_H
