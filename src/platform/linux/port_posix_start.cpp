// Associating a handle with a completion port, and starting an operation
// on an associated handle: the request is checked, recorded in an
// Operation and given to the port's backend.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/fault.h"
#include "platform/linux/port_posix_backend.h"
#include "platform/linux/port_posix_fds.h"
#include "platform/linux/port_posix_handles.h"
#include "platform/linux/port_posix_operation.h"

namespace quorvex {
namespace kernel {

using detail::IoKind;
using detail::IoRequest;
using port_internal::Chunk;
using port_internal::DecodeHandle;
using port_internal::Entry;
using port_internal::FdEntry;
using port_internal::FileKind;
using port_internal::GenerationMatches;
using port_internal::IsFirstGeneration;
using port_internal::Operation;
using port_internal::Port;
using port_internal::Release;
using port_internal::Retain;
using port_internal::SetError;

// The slot is checked under the chunk lock, the descriptor is watched with that lock released, and
// the slot is checked again before the association is stored. The lock is dropped in between
// because a port lock may only be taken before a chunk lock, never while one is held.
bool PortAssociate(PortHandle handle, void* io_handle, uintptr_t key) {
    int32_t injected = 0;
    if (fault::Hit(fault::kPortAssociate, &injected)) {
        SetError(injected);
        return false;
    }
    Port* port = static_cast<Port*>(handle);
    int fd;
    uint32_t generation;
    if (port == nullptr || !DecodeHandle(io_handle, &fd, &generation)) {
        SetError(EBADF);
        return false;
    }
    struct stat status;
    if (fstat(fd, &status) != 0) {
        SetError(errno);
        return false;
    }
    // Whatever is neither a socket, a regular file nor a block device counts as a stream, so its
    // operations ignore the Overlapped offset.
    FileKind kind = S_ISSOCK(status.st_mode)                             ? FileKind::kSocket
                    : (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) ? FileKind::kRegular
                                                                           : FileKind::kStream;
    Chunk* chunk = nullptr;
    // The chunk is created here because the slot must exist to hold the association; StartIo only
    // looks it up.
    FdEntry* entry = Entry(fd, &chunk, true);
    if (entry == nullptr) {
        SetError(ENOMEM);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(chunk->lock);
        // CloseHandle advances the generation, so a handle kept from before a close is refused
        // even when the system has reused its descriptor number.
        if (!GenerationMatches(*entry, generation)) {
            SetError(EBADF);
            return false;
        }
        // This also refuses a second association with the same port, so the key cannot be changed
        // afterwards.
        if (entry->port != nullptr) {  // a handle belongs to one port for its life
            SetError(EINVAL);
            return false;
        }
    }
    bool runs_at_submission = false;
    if (int error = port->Watch(fd, kind, &runs_at_submission)) {
        SetError(error);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(chunk->lock);
        if (GenerationMatches(*entry, generation) && entry->port == nullptr) {
            // The slot owns this reference; CloseHandle takes it over and releases it.
            Retain(port);
            entry->port = port;
            entry->key = key;
            entry->kind = kind;
            entry->runs_at_submission = runs_at_submission;
            // What an earlier descriptor of the number left says nothing
            // of this one.
            entry->ring_watcher.store(nullptr, std::memory_order_relaxed);
            // Left set, this hint would make the io_uring backend take the new socket for empty
            // and park its first read without trying it.
            entry->ring_read_drained.store(false, std::memory_order_relaxed);
            entry->ring_readable.store(false, std::memory_order_relaxed);
            return true;
        }
    }
    // Another thread associated or closed the handle meanwhile.
    if (!runs_at_submission) port->Unwatch(fd);
    SetError(EINVAL);
    return false;
}

namespace detail {

// Errors come back as errno values, not through SetError. Once Submit returns 0 the record belongs
// to the port; on any error it is still this call's to free.
int StartIo(void* handle, const IoRequest& request) {
    int fd;
    uint32_t generation;
    if (!DecodeHandle(handle, &fd, &generation)) return EBADF;
    if (request.overlapped == nullptr) return EINVAL;
    // The upper bound keeps the copy into the record's fixed address storage within its size.
    if (request.kind == IoKind::kConnect &&
        (request.address == nullptr || request.address_length == 0 ||
         request.address_length > sizeof(sockaddr_storage))) {
        return EINVAL;
    }
    if (request.kind == IoKind::kAccept && request.accepted == nullptr) return EINVAL;
    Chunk* chunk = nullptr;
    FdEntry* entry = Entry(fd, &chunk, false);
    // Without a chunk no descriptor in its range was ever associated: a first-generation handle is
    // valid but has no port, and any other tag is stale.
    if (entry == nullptr) return IsFirstGeneration(generation) ? EINVAL : EBADF;
    Port* port;
    // Allocated before the chunk lock is taken, so the lock is not held across a heap allocation;
    // a refusal below has to give the record back.
    Operation* op = port_internal::NewOperation();
    if (op == nullptr) return ENOMEM;
    bool runs_at_submission;
    {
        std::lock_guard<std::mutex> guard(chunk->lock);
        int refusal = !GenerationMatches(*entry, generation) ? EBADF : entry->port == nullptr ? EINVAL : 0;
        if (refusal != 0) {
            port_internal::FreeOperation(op);
            return refusal;
        }
        port = entry->port;
        // Another thread may close the handle once the lock is released and drop the slot's
        // reference; this one keeps the port alive through Submit.
        Retain(port);
        op->key = entry->key;
        op->file_kind = entry->kind;
        runs_at_submission = entry->runs_at_submission;
    }
    op->kind = request.kind;
    op->fd = fd;
    op->overlapped = request.overlapped;
    op->buffer = request.buffer;
    op->length = request.length;
    // OffsetHigh 1 and Offset 4096 give 4294967296 + 4096 = 4294971392. Other kinds keep the
    // record's default of -1.
    if (op->file_kind == FileKind::kRegular) {
        op->offset = int64_t((uint64_t(request.overlapped->OffsetHigh) << 32) | request.overlapped->Offset);
    }
    op->accepted = request.accepted;
    if (request.kind == IoKind::kConnect) {
        // The connect may run after this call returns, so it reads the copy and not the caller's
        // address.
        memcpy(&op->address, request.address, request.address_length);
        op->address_length = socklen_t(request.address_length);
    }
    // The caller's fields are set before Submit because another thread may dequeue the completion
    // before Submit returns; later writes could overwrite its outcome.
    if (request.kind == IoKind::kAccept) *request.accepted = nullptr;
    request.overlapped->Internal = EINPROGRESS;
    request.overlapped->InternalHigh = 0;
    int error = port->Submit(entry, runs_at_submission, op);
    Release(port);
    // No packet will follow a failed start, so the Overlapped must not stay at EINPROGRESS.
    if (error != 0) {
        port_internal::FreeOperation(op);
        request.overlapped->Internal = static_cast<unsigned long>(error);
    }
    return error;
}

}  // namespace detail

}  // namespace kernel
}  // namespace quorvex
