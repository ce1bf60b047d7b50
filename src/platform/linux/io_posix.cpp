// The overlapped I/O calls of quorvex_io.h on Linux: argument checks and
// socket creation here; handles, associations and the operations themselves
// belong to the completion port (port_posix*.cpp).
#include "quorvex_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/linux/port_posix.h"

namespace quorvex {
namespace io {

namespace {

using kernel::detail::IoKind;
using kernel::detail::IoRequest;

// Shared path of StartRead and StartWrite, which differ only in `kind`. A bad argument returns
// EINVAL before StartIo is reached, so no operation has been started then; otherwise the result is
// StartIo's own code.
unsigned long StartTransfer(IoKind kind, void* handle, const void* buffer, unsigned long length,
                            Overlapped* overlapped) {
    // A null buffer is accepted only for a transfer of zero bytes.
    if (buffer == nullptr && length != 0) return EINVAL;
    // Where unsigned long has 64 bits, a length of 0x100000001 would otherwise be cut to 1 by the
    // cast below.
    if (length > 0xFFFFFFFFul) return EINVAL;  // byte counts are 32-bit, as on Windows
    IoRequest request = {};
    request.kind = kind;
    request.overlapped = overlapped;
    // One request type serves both directions, so the constness of a write's buffer is cast away
    // here.
    request.buffer = const_cast<void*>(buffer);
    request.length = uint32_t(length);
    return unsigned(kernel::detail::StartIo(handle, request));
}

}  // namespace

unsigned long StartRead(void* handle, void* buffer, unsigned long length, Overlapped* overlapped) {
    return StartTransfer(IoKind::kRead, handle, buffer, length, overlapped);
}

unsigned long StartWrite(void* handle, const void* buffer, unsigned long length, Overlapped* overlapped) {
    return StartTransfer(IoKind::kWrite, handle, buffer, length, overlapped);
}

// The request carries pointers into `*request`, for the overlapped and for the accepted handle, so
// the caller keeps it in place until FinishAccept has read it.
unsigned long StartAccept(void* listener, AcceptRequest* request) {
    if (request == nullptr) return EINVAL;
    IoRequest io = {};
    io.kind = IoKind::kAccept;
    io.overlapped = &request->overlapped;
    io.accepted = &request->accepted;
    return unsigned(kernel::detail::StartIo(listener, io));
}

// Hands the accepted handle over once: the field is cleared, so a second call returns null. With a
// nonzero `error` the field is neither read nor cleared.
void* FinishAccept(AcceptRequest* request, unsigned long error) {
    if (request == nullptr || error != 0) return nullptr;
    void* accepted = request->accepted;
    request->accepted = nullptr;
    return accepted;
}

unsigned long StartConnect(void* socket, const void* address, int address_length, Overlapped* overlapped) {
    // The sign is tested before the cast to unsigned: a length of -1 would become 4294967295.
    if (address == nullptr || address_length <= 0) return EINVAL;
    IoRequest request = {};
    request.kind = IoKind::kConnect;
    request.overlapped = overlapped;
    request.address = address;
    request.address_length = uint32_t(address_length);
    return unsigned(kernel::detail::StartIo(socket, request));
}

unsigned long FinishConnect(void*, unsigned long error) { return error; }

unsigned long CreateSocket(int family, int type, int protocol, void** handle) {
    if (handle == nullptr) return EINVAL;
    *handle = nullptr;
    // Setting close-on-exec in the same call leaves no moment in which another thread's fork and
    // exec could inherit the descriptor.
    int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return unsigned(errno);
    *handle = kernel::detail::HandleFromFd(fd);
    // Without a handle the caller could never close the descriptor, so it is closed here;
    // `*handle` stays null.
    if (*handle == nullptr) {
        ::close(fd);
        return EMFILE;
    }
    return 0;
}

unsigned long Close(void* handle) { return unsigned(kernel::detail::CloseHandle(handle)); }

void* HandleFromFd(int fd) { return kernel::detail::HandleFromFd(fd); }

int FdFromHandle(void* handle) { return kernel::detail::FdFromHandle(handle); }

}  // namespace io
}  // namespace quorvex
