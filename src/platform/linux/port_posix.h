// Internals of the Linux completion port shared by port_posix.cpp, the
// overlapped I/O calls in io_posix.cpp and the platform tests: the choice of
// backend, the handle model and the operation requests.
//
// Handle model. A handle names a file descriptor together with the
// generation of its slot in a process-wide table indexed by descriptor.
// Closing a handle through io::Close ends its association and advances the
// generation, so the old handle value is refused (EBADF) even after the
// descriptor number has been reused, and a new handle for the reused number
// starts unassociated. What a handle carries of the generation (its tag)
// depends on the pointer width:
//   64-bit  handle = (generation << 32) | (fd + 1): the whole generation, so
//           fd 0 is a valid handle and the null pointer never is;
//   32-bit  handle = (tag << 22) | fd with tag = generation % 1023 + 1
//           (never 0, so no handle is null): a stale handle is refused
//           unless its descriptor number has been closed through io::Close
//           a multiple of 1023 times since.
#ifndef QUORVEX_PLATFORM_PORT_POSIX_H
#define QUORVEX_PLATFORM_PORT_POSIX_H

#include <cstdint>

#include "platform/kernel.h"

namespace quorvex {
namespace kernel {
namespace detail {

enum class PortBackend {
    kAutomatic,  // io_uring when the kernel grants it, otherwise epoll
    kIoUring,    // a ring of the kernel's own; operations complete in the kernel
    kEpoll,      // readiness-driven: operations run when their descriptor is ready
};

// Overrides the backend of ports created from now on, for every thread:
// kAutomatic restores the default choice. The environment variable
// QUORVEX_PORT_BACKEND=epoll (or =io_uring) is read at each port creation
// and applies while no override is set; without either, a process under
// valgrind gets epoll. A port that is told to use io_uring
// when the kernel refuses it is not created (LastError tells why).
void ForcePortBackend(PortBackend backend);

// The backend a live port runs on; kAutomatic for a null port.
PortBackend GetPortBackend(PortHandle port);

// "io_uring", "epoll" or "automatic".
const char* PortBackendName(PortBackend backend);

// The handle encoding for a pointer of `pointer_bits` (32 or 64) bits, used
// with the build's own width; both are compiled so that both are tested.
constexpr int kNarrowFdBits = 22;
constexpr int kMaxDescriptors = 1 << kNarrowFdBits;  // the size of the descriptor table
constexpr uint32_t kNarrowTags = (1u << (32 - kNarrowFdBits)) - 1;  // tags 1..1023

constexpr uint32_t GenerationTag(uint32_t generation, int pointer_bits) {
    return pointer_bits >= 64 ? generation : generation % kNarrowTags + 1;
}

constexpr uint64_t EncodeHandleValue(int fd, uint32_t generation, int pointer_bits) {
    return pointer_bits >= 64
               ? (uint64_t(generation) << 32) | (uint64_t(fd) + 1)
               : (uint64_t(GenerationTag(generation, pointer_bits)) << kNarrowFdBits) | uint64_t(fd);
}

// False for a value that is no handle of any descriptor below
// kMaxDescriptors; otherwise the descriptor and the tag it carries.
constexpr bool DecodeHandleValue(uint64_t value, int pointer_bits, int* fd, uint32_t* tag) {
    if (pointer_bits >= 64) {
        const uint64_t low = value & 0xFFFFFFFFu;
        if (low == 0 || low > uint64_t(kMaxDescriptors)) return false;
        *fd = int(low - 1);
        *tag = uint32_t(value >> 32);
        return true;
    }
    if (value > 0xFFFFFFFFu || (value >> kNarrowFdBits) == 0) return false;
    *fd = int(value & uint64_t(kMaxDescriptors - 1));
    *tag = uint32_t(value >> kNarrowFdBits);
    return true;
}

// The handle of descriptor fd in its current generation; null for a
// negative descriptor or one beyond the table (fd >= kMaxDescriptors). The
// descriptor need not be open; operations on it then fail as the system
// calls do.
void* HandleFromFd(int fd);

// The descriptor a handle names; -1 for null, out-of-range or stale
// (closed through io::Close) handles.
int FdFromHandle(void* handle);

// One overlapped operation to start on an associated handle.
enum class IoKind { kRead, kWrite, kAccept, kConnect };

struct IoRequest {
    IoKind kind;
    Overlapped* overlapped;
    void* buffer;                // read and write: the caller's buffer
    uint32_t length;             // read and write: its size in bytes
    const void* address;         // connect: the peer's socket address
    uint32_t address_length;     // connect: its size (at most 128 bytes)
    void** accepted;             // accept: receives the new handle at dispatch
};

// Starts the operation. Returns 0 when it was started, so that exactly one
// completion packet will reach the handle's port; otherwise an errno value
// and no packet follows: EBADF (null, stale or out-of-range handle),
// EINVAL (handle not associated with a port), ESHUTDOWN (its port refuses
// new operations or has been closed), ENOMEM, or the error of the system call when the operation could
// not be queued. Any thread.
int StartIo(void* handle, const IoRequest& request);

// Cancels the operations in flight on the handle (their packets carry
// ECANCELED), ends its association, advances its generation and closes the
// descriptor. Returns 0 or an errno value (EBADF for a bad handle, or the
// error of close(2)). Any thread.
int CloseHandle(void* handle);

}  // namespace detail
}  // namespace kernel
}  // namespace quorvex

#endif  // QUORVEX_PLATFORM_PORT_POSIX_H
