// Socket services of the TCP helpers (src/net/) that the overlapped calls
// of quorvex_io.h do not cover: numeric addresses, bind and listen, socket
// options, the addresses of a connection and the text of an error code.
// net_posix.cpp and net_win32.cpp define them; no operating-system header
// appears here. Handles are those of quorvex_io.h. Every call may come from
// any thread; error results are the platform's codes (errno, Win32/WSA).
#ifndef QUORVEX_PLATFORM_NET_H
#define QUORVEX_PLATFORM_NET_H

#include <string>

#include "quorvex.h"

namespace quorvex {
namespace net {
namespace platform {

// A socket address of either family, as the system calls take it.
struct SocketAddress {
    alignas(8) unsigned char storage[128];
    int length = 0;
    int family = 0;
};

// Room for one Overlapped, which is the system's OVERLAPPED on Windows (a
// type portable code cannot see whole). Zeroed by the Start calls below.
struct OperationRecord {
    alignas(8) unsigned char storage[32];
    Overlapped* overlapped() { return static_cast<Overlapped*>(static_cast<void*>(storage)); }
};

// Room for one io::AcceptRequest; its Overlapped comes first, so the
// completion names the record's own address.
struct AcceptRecord {
    alignas(8) unsigned char storage[352];
    Overlapped* overlapped() { return static_cast<Overlapped*>(static_cast<void*>(storage)); }
};

// The calls of quorvex_io.h on these records; each Start zeroes its record
// first and returns 0 (one completion follows) or the error (none does).
unsigned long StartRead(void* socket, void* buffer, unsigned long length, OperationRecord* record);
unsigned long StartWrite(void* socket, const void* data, unsigned long length, OperationRecord* record);
unsigned long StartAccept(void* listener, AcceptRecord* record);
void* FinishAccept(AcceptRecord* record, unsigned long error);
unsigned long StartConnect(void* socket, const SocketAddress& address, OperationRecord* record);
unsigned long FinishConnect(void* socket, unsigned long error);
// io::Close; the result is of no use to the helpers.
void CloseSocket(void* socket);

// Error codes the portable code tests for or reports itself.
extern const unsigned long kCancelled;        // an operation cancelled by Close
extern const unsigned long kOutOfMemory;      // an allocation failed
extern const unsigned long kInvalidArgument;  // an address that does not parse
extern const unsigned long kShutDown;         // the service no longer takes work
extern const unsigned long kConnectionReset;  // a write that sent nothing
extern const unsigned long kTimedOut;         // a graceful stop's grace passed

// Creates a TCP socket of the family (SocketAddress::family) through
// io::CreateSocket. Returns 0 or the error.
unsigned long CreateTcpSocket(int family, void** socket);

// Fills *address from a numeric IPv4 or IPv6 text and a port. Returns 0 or
// kInvalidArgument.
unsigned long ParseAddress(const std::string& host, unsigned short port, SocketAddress* address);

// The text and port of an address; an empty host for an unknown family.
void FormatAddress(const SocketAddress& address, std::string* host, unsigned short* port);

// Binds the socket to address (allowing a quick rebind of a port in
// TIME_WAIT where the platform makes that safe) and listens; a negative
// backlog asks for the system's maximum (SOMAXCONN, which the kernel caps
// further to its own limit). Returns 0 or
// the error, with *operation naming the call that failed ("bind" or
// "listen").
unsigned long BindAndListen(void* socket, const SocketAddress& address, int backlog, const char** operation);

// Ends the sending side (shutdown for writing): the peer reads the end of
// the stream after what was sent; reading goes on. Returns 0 or the error.
unsigned long ShutdownSend(void* socket);

// Sets TCP_NODELAY; failures are ignored (the stream works without it).
void SetNoDelay(void* socket);

// The socket's local or peer address; false when the system cannot tell.
bool LocalAddress(void* socket, SocketAddress* address);
bool PeerAddress(void* socket, SocketAddress* address);

// True for the errors of an accept that say the process or system ran out of
// descriptors or memory: retrying at once would fail again.
bool IsResourceExhaustion(unsigned long error);

// The system's text for an error code, without a trailing line break.
std::string ErrorText(unsigned long code);

}  // namespace platform
}  // namespace net
}  // namespace quorvex

#endif  // QUORVEX_PLATFORM_NET_H
