/*
 * quorvex I/O: overlapped operations on handles registered with a
 * ThreadLoopForIO (see quorvex.h).
 *
 * A handle is the platform's own: a HANDLE or SOCKET on Windows; on Linux a
 * value made from a file descriptor by HandleFromFd (or returned by
 * CreateSocket and by an accept). Register it with one loop
 * (ThreadLoopForIO::RegisterIOHandle), then start operations on it from any
 * thread:
 *
 *   call            returns 0                  returns an error code
 *   Start...        started: exactly one       not started: no completion
 *                   completion reaches the     follows and the buffer and
 *                   loop's handler, also when  Overlapped are the caller's
 *                   it finished at once, as    again at once
 *                   long as the loop runs
 *                   (see Stopping below)
 *
 * The completion is a call of the context's IOHandler::OnIOCompleted on the
 * loop thread with the Overlapped the operation was started with, the bytes
 * transferred and the operation's error code (0 on success).
 *
 * Error codes are the platform's own: Win32 codes (GetLastError, WSA codes)
 * on Windows, errno values on Linux; io::error (below) names the ones
 * portable code tests for. On Linux the library's own refusals
 * are EBADF (null, unknown or closed handle), EINVAL (null Overlapped, null
 * buffer with a length, handle not registered with a loop, bad address),
 * ESHUTDOWN (the run of the loop that the handle was registered with has
 * ended, see Stopping below) and ENOMEM; on Windows ERROR_INVALID_HANDLE and
 * ERROR_INVALID_PARAMETER stand for the first two, and a handle that was
 * never registered is not detected there (its operations start and their
 * completions reach no loop), so portable code registers before it starts.
 *
 * Ownership: from a successful start until its completion has been
 * dispatched, the buffer and the Overlapped belong to the library (and the
 * kernel): do not touch, move or free them.
 *
 * Several operations on one handle: a read and a write may be in flight on
 * one handle at the same time, on both platforms and both Linux backends.
 * Several reads (or several writes) of one stream may be in flight too, but
 * the order in which they take their bytes is the kernel's; keep one read
 * and one write in flight per stream where that order matters.
 *
 * Stopping. Completions are dispatched only while the loop runs; Wait does
 * not wait for operations in flight (a drain stop ends with the task queues).
 * Once the loop's run has ended (or when Start failed to start the loop's
 * thread, so that the run never began):
 *   - operations still in flight are never dispatched. On Linux the loop
 *     cancels them when it releases its port, at its next Start or when the
 *     loop object is destroyed, and the buffer and Overlapped are the
 *     caller's again once that release has returned; on Windows they run on
 *     until they finish or their handle is closed (Close cancels them), and
 *     their memory is the caller's again only then;
 *   - a start call on a handle registered with the loop fails at once on
 *     Linux with ESHUTDOWN. On Windows it still starts (returns 0 when the
 *     system accepts the operation): the operation runs, its completion is
 *     queued to the stopped loop's port and never dispatched, and it holds
 *     the buffer and Overlapped until it has finished or the handle is
 *     closed;
 *   - an accept whose completion is never dispatched still holds, on
 *     Windows, the socket that StartAccept prepared: once the listener is
 *     closed, call FinishAccept with a non-zero error to release it (on
 *     Linux the library releases it with the port; the call returns null).
 *
 * Restarting. A handle stays bound to the loop run it was registered in for
 * as long as the handle lives; the association cannot be moved. After Wait
 * and a new Start the loop has a new port: registering an earlier handle
 * again fails (with the record "RegisterIOHandler CreateIoCompletionPort
 * failed"), and its start calls are refused (Linux) or never dispatched
 * (Windows) as above. To go on with a restarted loop, Close such handles and
 * register new ones (a new socket, a reopened file, or on Linux the handle of
 * a new descriptor).
 *
 * The Overlapped: zero it before each operation and set Offset/OffsetHigh
 * for a regular file (the 64-bit file position; sockets and pipes ignore
 * it). hEvent is not used on Linux. On Linux, Internal reads EINPROGRESS
 * while the operation is in flight and, when its completion is dispatched,
 * holds the error code, with InternalHigh holding the byte count.
 *
 * Order. Completions of one handle are dispatched in the order they
 * finished, on both platforms and both Linux backends. Completions of
 * different handles may leave in another order: on Linux an operation that
 * the loop thread starts and that finishes at once (a read with data
 * waiting, a write with room) is usually dispatched next, ahead of other
 * waiting completions, so that a busy connection is served in bursts (of a
 * bounded length). On Linux a completion that finishes while the loop works
 * without sleeping may also be dispatched a bounded number of passes later
 * (a delayed or idle task due meanwhile may run first).
 *
 * Threads. On every backend a start call may come from a thread that ends
 * right after it: the operation does not end with the thread that started it.
 *
 * Linux notes: the completion port runs on io_uring when the kernel grants
 * it (with the features the library relies on), otherwise on epoll, and on
 * epoll when the process runs under valgrind (which cannot follow io_uring's
 * waits). The environment variable QUORVEX_PORT_BACKEND=epoll (or =io_uring,
 * in any case) forces a backend; it is read each time a loop starts (its
 * port is made). An empty value counts as unset; any other value is ignored
 * with the record (level 4) "<PortCreate QUORVEX_PORT_BACKEND=%.64s is
 * neither epoll nor io_uring: ignored>", written once for a value, not at
 * every start while the value stays. A loop told to use io_uring where the
 * kernel refuses it starts without a port (record "CLoopPumpForIO
 * CreateIoCompletionPort failed %d"). GetPortBackend (below) tells which
 * backend a loop got. Under the epoll fallback, registering a socket or pipe
 * switches its descriptor to non-blocking mode. Writing to a pipe whose
 * reader has gone raises SIGPIPE as write(2) does (ignore the signal to get
 * EPIPE); socket writes never raise it. Reads and writes may transfer fewer
 * bytes than asked; the byte count tells. A read at the end of a file or
 * stream completes with 0 bytes (Windows reports ERROR_HANDLE_EOF for files,
 * at the start or in the completion). File positions are 64-bit on every
 * build; a 32-bit program opens files with O_LARGEFILE (or builds with
 * _FILE_OFFSET_BITS=64) to use positions beyond 2 GiB, which the kernel
 * refuses otherwise (the completion carries EFBIG or EOVERFLOW). How each
 * backend submits, batches and serves bursts is described in
 * docs/internals/linux-port.md; none of it changes the guarantees above.
 */
#ifndef QUORVEX_IO_H
#define QUORVEX_IO_H

#include "quorvex.h"

#if !defined(_WIN32)
#include <cerrno>
#endif

namespace quorvex {
namespace io {

/*
 * Portable names for the error codes that I/O and network code tests for.
 * Each is the platform's own code (the same number a call returns or a
 * completion carries), so it compares with the codes of this API and of
 * net::Error directly:
 *
 *   name              meaning                             Linux        Windows
 *   kCancelled        the operation was cancelled: its    ECANCELED    ERROR_OPERATION_ABORTED
 *                     handle was closed by Close, or a                 (995, also WSA_OPERATION_
 *                     service stopped it                               ABORTED)
 *   kClosed           this side's handle is closed (by    EBADF        ERROR_INVALID_HANDLE (6);
 *                     Close), null or never was one                    Winsock: WSAENOTSOCK
 *   kReset            the peer aborted the connection     ECONNRESET   WSAECONNRESET (10054);
 *                     (a reset): what was in flight is                 completions:
 *                     lost                                             ERROR_NETNAME_DELETED (64)
 *   kRefused          nobody listens at the address       ECONNREFUSED WSAECONNREFUSED (10061);
 *                                                                      completions:
 *                                                                      ERROR_CONNECTION_REFUSED
 *                                                                      (1225)
 *   kTimedOut         the peer did not answer in time     ETIMEDOUT    WSAETIMEDOUT (10060);
 *                     (net: a graceful stop's grace                    completions:
 *                     passed with data still queued)                   ERROR_SEM_TIMEOUT (121)
 *   kEndOfFile        a read at the end of a file         ENODATA      ERROR_HANDLE_EOF (38)
 *                     (Windows files only; a stream's     (never
 *                     end, and a file's on Linux, is a    reported)
 *                     read of 0 bytes with no error)
 *   kWouldBlock       a non-blocking call found no data   EAGAIN       WSAEWOULDBLOCK (10035)
 *                     or room (only the system calls on
 *                     a descriptor of one's own; this
 *                     API waits instead)
 *   kShutDown         no more work taken: the loop's run  ESHUTDOWN    WSAESHUTDOWN (10058)
 *                     ended (Linux start calls), or a
 *                     net service stopped
 *   kInvalidArgument  a bad argument or address           EINVAL       ERROR_INVALID_PARAMETER (87)
 *   kOutOfMemory      an allocation failed                ENOMEM       ERROR_NOT_ENOUGH_MEMORY (8)
 *   kOutOfDescriptors no descriptor or socket to be had:  EMFILE       WSAEMFILE (10024);
 *                     the process's (or the system's)     (the         system calls:
 *                     table is full; a retry at once      system's     ERROR_TOO_MANY_OPEN_
 *                     meets it again                      table:       FILES (4)
 *                                                         ENFILE)
 *
 * "Closed" is this side's doing (the handle is gone), "reset" the peer's
 * (the connection is gone, the handle is still to be closed); an orderly
 * end by the peer is no error at all but a read of 0 bytes.
 *
 * Where Windows gives one condition two codes (the Winsock code from a call,
 * the system code from a completion or a file call), Canonical maps the
 * second to the first; on Linux it maps ENFILE (the system's table is full)
 * to EMFILE and returns every other code unchanged. Test with
 * Canonical(error) == error::kReset to cover both.
 */
namespace error {
#if defined(_WIN32)
inline constexpr unsigned long kCancelled = 995;         /* ERROR_OPERATION_ABORTED */
inline constexpr unsigned long kClosed = 6;              /* ERROR_INVALID_HANDLE */
inline constexpr unsigned long kReset = 10054;           /* WSAECONNRESET */
inline constexpr unsigned long kRefused = 10061;         /* WSAECONNREFUSED */
inline constexpr unsigned long kTimedOut = 10060;        /* WSAETIMEDOUT */
inline constexpr unsigned long kEndOfFile = 38;          /* ERROR_HANDLE_EOF */
inline constexpr unsigned long kWouldBlock = 10035;      /* WSAEWOULDBLOCK */
inline constexpr unsigned long kShutDown = 10058;        /* WSAESHUTDOWN */
inline constexpr unsigned long kInvalidArgument = 87;    /* ERROR_INVALID_PARAMETER */
inline constexpr unsigned long kOutOfMemory = 8;         /* ERROR_NOT_ENOUGH_MEMORY */
inline constexpr unsigned long kOutOfDescriptors = 10024;  /* WSAEMFILE */

/* The one name of a condition that Windows reports with two codes. */
inline constexpr unsigned long Canonical(unsigned long code) {
    switch (code) {
    case 64: return kReset;       /* ERROR_NETNAME_DELETED */
    case 1225: return kRefused;   /* ERROR_CONNECTION_REFUSED */
    case 121: return kTimedOut;   /* ERROR_SEM_TIMEOUT */
    case 10038: return kClosed;   /* WSAENOTSOCK */
    case 4: return kOutOfDescriptors;  /* ERROR_TOO_MANY_OPEN_FILES */
    default: return code;
    }
}
#else
inline constexpr unsigned long kCancelled = ECANCELED;
inline constexpr unsigned long kClosed = EBADF;
inline constexpr unsigned long kReset = ECONNRESET;
inline constexpr unsigned long kRefused = ECONNREFUSED;
inline constexpr unsigned long kTimedOut = ETIMEDOUT;
inline constexpr unsigned long kEndOfFile = ENODATA;
inline constexpr unsigned long kWouldBlock = EAGAIN;
inline constexpr unsigned long kShutDown = ESHUTDOWN;
inline constexpr unsigned long kInvalidArgument = EINVAL;
inline constexpr unsigned long kOutOfMemory = ENOMEM;
inline constexpr unsigned long kOutOfDescriptors = EMFILE;

/* The process's table and the system's are one condition here; every other
 * code is its own name. */
inline constexpr unsigned long Canonical(unsigned long code) {
    return code == ENFILE ? kOutOfDescriptors : code;
}
#endif
}  // namespace error

/* Starts reading up to `length` bytes into buffer. Windows: WSARecv on a
 * socket, ReadFile on any other handle. */
QUORVEX_API unsigned long StartRead(void* handle, void* buffer, unsigned long length,
                                    Overlapped* overlapped);

/* Starts writing `length` bytes from buffer. Windows: WSASend on a socket,
 * WriteFile on any other handle. */
QUORVEX_API unsigned long StartWrite(void* handle, const void* buffer, unsigned long length,
                                     Overlapped* overlapped);

/*
 * The record of an accept. Keep `overlapped` first: the completion names
 * &request->overlapped, so a handler may cast it back to the request. The
 * whole record belongs to the library from StartAccept until the completion
 * has been dispatched.
 */
struct AcceptRequest {
    Overlapped overlapped;
    /* The accepted connection: valid in the completion handler after a
     * successful accept; take it with FinishAccept. */
    void* accepted;
    /* The library's: on Windows the address block that AcceptEx fills. */
    alignas(8) unsigned char reserved[2 * (128 + 16)];
};

/* Starts accepting one connection on a listening stream socket registered
 * with a loop. The accepted socket is not registered anywhere. Windows:
 * creates the accept socket itself (same family as the listener) and calls
 * AcceptEx without receiving data. */
QUORVEX_API unsigned long StartAccept(void* listener, AcceptRequest* request);

/* Call exactly once in the completion handler of an accept, with the
 * completion's error code (or, for an accept that is never dispatched, once
 * after its listener has been closed, with a non-zero error: see Stopping).
 * Returns the accepted socket's handle, now owned by the caller (close it
 * with Close), or null when the accept failed (the library then releases
 * what it had prepared). The loop thread; any thread for an accept that is
 * never dispatched. */
QUORVEX_API void* FinishAccept(AcceptRequest* request, unsigned long error);

/* Starts connecting a stream socket registered with a loop to `address` (a
 * sockaddr of address_length bytes, copied by the call, at most 128 bytes).
 * The completion reports 0 bytes. Windows: ConnectEx, binding the socket to
 * the wildcard address of the family first when it is not bound. */
QUORVEX_API unsigned long StartConnect(void* socket, const void* address, int address_length,
                                       Overlapped* overlapped);

/* Call in the completion handler of a connect, with its error code; returns
 * that error code. Windows: makes the connected socket usable with
 * shutdown and getpeername (SO_UPDATE_CONNECT_CONTEXT); Linux: nothing. */
QUORVEX_API unsigned long FinishConnect(void* socket, unsigned long error);

/* Creates a socket ready for overlapped use (Windows: WSASocket with the
 * overlapped flag, after starting Winsock once per process; Linux: socket(2)
 * with close-on-exec). Stores its handle in *handle, or null on failure.
 * Returns 0 or the error code. Any thread. */
QUORVEX_API unsigned long CreateSocket(int family, int type, int protocol, void** handle);

/* Closes the handle: operations still in flight on it are cancelled and
 * complete with io::error::kCancelled (ECANCELED on Linux,
 * ERROR_OPERATION_ABORTED on Windows), its
 * association with a loop ends, and on Linux the same handle value is
 * refused from then on even when the descriptor number is reused (a 32-bit
 * build tells only 1023 generations of a descriptor number apart: the value
 * recurs once that number has been closed 1023 times more). Close
 * registered handles only through this call. Returns 0 or the error code.
 * Any thread. */
QUORVEX_API unsigned long Close(void* handle);

/* The kind of completion port an I/O loop runs on. */
enum PortBackend {
    kNoPort = 0,     /* not started yet, or its port could not be created */
    kWin32Port = 1,  /* the Windows completion port */
    kIoUringPort = 2,
    kEpollPort = 3
};

namespace detail {
/* The library's side of GetPortBackend. */
QUORVEX_API int LoopPortKind(ThreadLoopForIO* loop);
}  // namespace detail

/* The port of the loop's latest run: the one its last Start made, still
 * reported after Wait until the next Start. kNoPort for a null or inert
 * loop, before the first Start and when the port could not be created.
 * Any thread, but not while the loop's Start or destruction runs. */
inline PortBackend GetPortBackend(ThreadLoopForIO* loop) { return PortBackend(detail::LoopPortKind(loop)); }

/* "none", "win32", "io_uring" or "epoll". */
inline const char* PortBackendName(PortBackend backend) {
    switch (backend) {
    case kWin32Port: return "win32";
    case kIoUringPort: return "io_uring";
    case kEpollPort: return "epoll";
    case kNoPort: break;
    }
    return "none";
}

#if !defined(_WIN32)
/* The handle of an open file descriptor, for use with this API (the same
 * value for every call until the handle is closed with Close); null for a
 * negative descriptor or one beyond the library's table (4194304). The
 * descriptor stays the caller's until Close. */
QUORVEX_API void* HandleFromFd(int fd);

/* The file descriptor a handle names, for the system calls the API does not
 * cover (bind, listen, setsockopt...); -1 for a null, unknown or closed
 * handle. */
QUORVEX_API int FdFromHandle(void* handle);
#endif

}  // namespace io
}  // namespace quorvex

#endif  /* QUORVEX_IO_H */
