// The overlapped I/O calls of quorvex_io.h on Windows: a thin layer over
// WSARecv and WSASend (sockets), ReadFile and WriteFile (files, pipes and
// other handles), AcceptEx, ConnectEx and closesocket/CloseHandle.
// Completions reach the port the handle was associated with, as Windows
// queues them; error codes are those of GetLastError and WSAGetLastError.
#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <cstring>

#include "quorvex_io.h"

namespace quorvex {
namespace io {

namespace {

// AcceptEx writes the local and the remote address into the request's
// reserved block, each in a slot of this size; the listener that
// SO_UPDATE_ACCEPT_CONTEXT needs is kept after them.
constexpr DWORD kAcceptAddressSlot = sizeof(SOCKADDR_IN6) + 16;
constexpr size_t kListenerOffset = 2 * kAcceptAddressSlot + 8 - (2 * kAcceptAddressSlot) % 8;
static_assert(kListenerOffset + sizeof(SOCKET) <= sizeof(AcceptRequest::reserved),
              "the accept block holds both addresses and the listener");

SOCKET AsSocket(void* handle) { return static_cast<SOCKET>(reinterpret_cast<UINT_PTR>(handle)); }

bool BadHandle(void* handle) { return handle == nullptr || handle == INVALID_HANDLE_VALUE; }

// 0 when the call returned TRUE or left the operation pending, otherwise the
// error that kept it from starting.
unsigned long Started(BOOL done, DWORD error) {
    if (done || error == ERROR_IO_PENDING) return 0;
    return error;
}

INIT_ONCE winsock_once = INIT_ONCE_STATIC_INIT;
int winsock_error = 0;

BOOL CALLBACK StartWinsock(PINIT_ONCE, PVOID, PVOID*) {
    WSADATA data;
    winsock_error = WSAStartup(MAKEWORD(2, 2), &data);
    return TRUE;
}

// Winsock stays started for the life of the process.
int EnsureWinsock() {
    InitOnceExecuteOnce(&winsock_once, StartWinsock, nullptr, nullptr);
    return winsock_error;
}

// ConnectEx is reached through the provider; one TCP provider serves every
// socket this library creates.
LPFN_CONNECTEX LoadConnectEx(SOCKET socket) {
    static LPFN_CONNECTEX connect_ex = nullptr;
    LPFN_CONNECTEX loaded = reinterpret_cast<LPFN_CONNECTEX>(
        InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&connect_ex), nullptr, nullptr));
    if (loaded != nullptr) return loaded;
    GUID guid = WSAID_CONNECTEX;
    DWORD size = 0;
    if (WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &loaded, sizeof loaded, &size,
                 nullptr, nullptr) != 0) {
        return nullptr;
    }
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&connect_ex), reinterpret_cast<PVOID>(loaded));
    return loaded;
}

// Reads and writes try Winsock first: a socket's transfers must go through
// WSARecv and WSASend (under Wine a WriteFile on a socket that has to wait
// for buffer space never completes). Winsock refuses any other handle with
// WSAENOTSOCK (or WSANOTINITIALISED before the process started it) before
// the operation begins: no completion is queued, and the handle's transfer
// then goes through ReadFile or WriteFile, which honour the Overlapped's
// file offset. So a socket costs no extra call and a file one refused call,
// and no handle table is needed to tell the two apart.
bool NotASocket(int error) { return error == WSAENOTSOCK || error == WSANOTINITIALISED; }

}  // namespace

unsigned long StartRead(void* handle, void* buffer, unsigned long length, Overlapped* overlapped) {
    if (BadHandle(handle)) return ERROR_INVALID_HANDLE;
    if (overlapped == nullptr || (buffer == nullptr && length != 0)) return ERROR_INVALID_PARAMETER;
    WSABUF piece;
    piece.len = length;
    piece.buf = static_cast<char*>(buffer);
    DWORD flags = 0;
    if (WSARecv(AsSocket(handle), &piece, 1, nullptr, &flags, overlapped, nullptr) == 0) return 0;
    int error = WSAGetLastError();
    if (!NotASocket(error)) return Started(FALSE, DWORD(error));
    BOOL done = ReadFile(handle, buffer, length, nullptr, overlapped);
    return Started(done, done ? 0 : GetLastError());
}

unsigned long StartWrite(void* handle, const void* buffer, unsigned long length, Overlapped* overlapped) {
    if (BadHandle(handle)) return ERROR_INVALID_HANDLE;
    if (overlapped == nullptr || (buffer == nullptr && length != 0)) return ERROR_INVALID_PARAMETER;
    WSABUF piece;
    piece.len = length;
    piece.buf = const_cast<char*>(static_cast<const char*>(buffer));
    if (WSASend(AsSocket(handle), &piece, 1, nullptr, 0, overlapped, nullptr) == 0) return 0;
    int error = WSAGetLastError();
    if (!NotASocket(error)) return Started(FALSE, DWORD(error));
    BOOL done = WriteFile(handle, buffer, length, nullptr, overlapped);
    return Started(done, done ? 0 : GetLastError());
}

unsigned long StartAccept(void* listener, AcceptRequest* request) {
    if (BadHandle(listener)) return ERROR_INVALID_HANDLE;
    if (request == nullptr) return ERROR_INVALID_PARAMETER;
    request->accepted = nullptr;
    SOCKET listening = AsSocket(listener);
    WSAPROTOCOL_INFOW protocol;
    int size = sizeof protocol;
    if (getsockopt(listening, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&protocol), &size) != 0) {
        return WSAGetLastError();
    }
    SOCKET accepting = WSASocketW(protocol.iAddressFamily, protocol.iSocketType, protocol.iProtocol, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED);
    if (accepting == INVALID_SOCKET) return WSAGetLastError();
    // The request is complete before AcceptEx: from its call on, the loop
    // thread may dispatch the completion (a connection may be waiting), and
    // the record is then the handler's. Nothing writes to it afterwards.
    memcpy(request->reserved + kListenerOffset, &listening, sizeof listening);
    request->accepted = reinterpret_cast<void*>(accepting);
    DWORD received = 0;
    BOOL done = AcceptEx(listening, accepting, request->reserved, 0, kAcceptAddressSlot, kAcceptAddressSlot,
                         &received, &request->overlapped);
    unsigned long error = Started(done, done ? 0 : WSAGetLastError());
    if (error != 0) {
        // Not started: no completion follows, so the request is still the
        // caller's and the prepared socket is released here.
        request->accepted = nullptr;
        closesocket(accepting);
    }
    return error;
}

void* FinishAccept(AcceptRequest* request, unsigned long error) {
    if (request == nullptr || request->accepted == nullptr) return nullptr;
    SOCKET accepted = AsSocket(request->accepted);
    request->accepted = nullptr;
    if (error != 0) {
        closesocket(accepted);
        return nullptr;
    }
    SOCKET listening;
    memcpy(&listening, request->reserved + kListenerOffset, sizeof listening);
    setsockopt(accepted, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&listening),
               sizeof listening);
    return reinterpret_cast<void*>(accepted);
}

unsigned long StartConnect(void* socket, const void* address, int address_length, Overlapped* overlapped) {
    if (BadHandle(socket)) return ERROR_INVALID_HANDLE;
    if (overlapped == nullptr || address == nullptr || address_length <= 0 ||
        address_length > int(sizeof(sockaddr_storage))) {
        return ERROR_INVALID_PARAMETER;
    }
    SOCKET connecting = AsSocket(socket);
    // ConnectEx wants a bound socket: bind an unbound one to the wildcard
    // address of the peer's family.
    sockaddr_storage local;
    int local_size = sizeof local;
    if (getsockname(connecting, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) {
        if (WSAGetLastError() != WSAEINVAL) return WSAGetLastError();
        memset(&local, 0, sizeof local);
        local.ss_family = static_cast<const sockaddr*>(address)->sa_family;
        int size = local.ss_family == AF_INET6 ? int(sizeof(sockaddr_in6)) : int(sizeof(sockaddr_in));
        if (bind(connecting, reinterpret_cast<sockaddr*>(&local), size) != 0) return WSAGetLastError();
    }
    LPFN_CONNECTEX connect_ex = LoadConnectEx(connecting);
    if (connect_ex == nullptr) return WSAGetLastError();
    BOOL done = connect_ex(connecting, static_cast<const sockaddr*>(address), address_length, nullptr, 0, nullptr,
                           overlapped);
    return Started(done, done ? 0 : WSAGetLastError());
}

unsigned long FinishConnect(void* socket, unsigned long error) {
    if (error == 0 && !BadHandle(socket)) {
        setsockopt(AsSocket(socket), SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0);
    }
    return error;
}

unsigned long CreateSocket(int family, int type, int protocol, void** handle) {
    if (handle == nullptr) return ERROR_INVALID_PARAMETER;
    *handle = nullptr;
    if (int error = EnsureWinsock()) return error;
    SOCKET created = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (created == INVALID_SOCKET) return WSAGetLastError();
    *handle = reinterpret_cast<void*>(created);
    return 0;
}

unsigned long Close(void* handle) {
    if (BadHandle(handle)) return ERROR_INVALID_HANDLE;
    // The handle's pending operations are cancelled before it is closed, so
    // that every one of them completes with ERROR_OPERATION_ABORTED: left to
    // closesocket, a socket's reads may end with another code (under Wine
    // ERROR_HANDLES_CLOSED and 0 bytes, which a handler would take for the
    // end of the stream).
    CancelIoEx(handle, nullptr);
    int type = 0;
    int size = sizeof type;
    if (getsockopt(AsSocket(handle), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &size) == 0) {
        return closesocket(AsSocket(handle)) == 0 ? 0 : WSAGetLastError();
    }
    return CloseHandle(handle) ? 0 : GetLastError();
}

}  // namespace io
}  // namespace quorvex
