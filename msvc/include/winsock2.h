// The Winsock vocabulary of the Microsoft-ABI build: the types, constants and
// ws2_32.dll calls that the library's Win32 I/O backend and its tests use,
// with their documented layouts. msvc/cmake/ws2_32.def resolves the calls.
#pragma once

#include <windows.h>

extern "C" {

// Declares sockets, address records and overlapped socket calls on top of the Win32 types, so
// socket transfers share OVERLAPPED and completion ports with files. WSAStartup must succeed
// before the other socket calls and is balanced by WSACleanup. Addresses pass as a sockaddr
// pointer plus a length, and the leading family field tells which record lies behind it. Ports and
// IPv4 addresses are stored in network byte order, which the conversion calls at the end produce.
typedef UINT_PTR SOCKET;
typedef unsigned int GROUP;
typedef unsigned short u_short;
typedef unsigned long u_long;
typedef unsigned short ADDRESS_FAMILY;

// ~0 is the int -1, widened to all bits set. SOCKET is unsigned, so a test for a negative value
// never succeeds; compare with this constant.
#define INVALID_SOCKET ((SOCKET)(~0))
#define SOCKET_ERROR (-1)

#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define SOL_SOCKET 0xffff
#define SO_REUSEADDR 0x0004
#define SO_TYPE 0x1008
#define SO_PROTOCOL_INFOW 0x2005
#define SOMAXCONN 0x7fffffff
#define INADDR_ANY 0x00000000ul
#define INADDR_LOOPBACK 0x7f000001ul
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2
#define WSA_FLAG_OVERLAPPED 0x01
#define WSAEINVAL 10022
#define WSAEWOULDBLOCK 10035
#define WSAENOTSOCK 10038
#define WSAECONNRESET 10054
#define WSAENOTCONN 10057
#define WSANOTINITIALISED 10093
// The same number as ERROR_IO_PENDING, likewise meaning that the transfer has started and will
// complete later.
#define WSA_IO_PENDING 997L
#define SIO_GET_EXTENSION_FUNCTION_POINTER 0xC8000006u

// The shift binds tighter than the or, and both arguments are cut to a byte: MAKEWORD(1, 2) is
// 0x0201.
#define MAKEWORD(low, high) ((WORD)(((BYTE)(low)) | ((WORD)((BYTE)(high))) << 8))

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
#if defined(_WIN64)
    // Win64 puts the counters and the pointer before the strings, i686 after them. WSAStartup
    // fills the record by this layout, so the order of the fields must not be unified.
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
#else
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
#endif
} WSADATA, *LPWSADATA;

#define MAX_PROTOCOL_CHAIN 7
#define WSAPROTOCOL_LEN 255
typedef struct _WSAPROTOCOLCHAIN {
    int ChainLen;
    DWORD ChainEntries[MAX_PROTOCOL_CHAIN];
} WSAPROTOCOLCHAIN;
typedef struct _WSAPROTOCOL_INFOW {
    DWORD dwServiceFlags1;
    DWORD dwServiceFlags2;
    DWORD dwServiceFlags3;
    DWORD dwServiceFlags4;
    DWORD dwProviderFlags;
    GUID ProviderId;
    DWORD dwCatalogEntryId;
    WSAPROTOCOLCHAIN ProtocolChain;
    int iVersion;
    int iAddressFamily;
    int iMaxSockAddr;
    int iMinSockAddr;
    int iSocketType;
    int iProtocol;
    int iProtocolMaxOffset;
    int iNetworkByteOrder;
    int iSecurityScheme;
    DWORD dwMessageSize;
    DWORD dwProviderReserved;
    WCHAR szProtocol[WSAPROTOCOL_LEN + 1];
} WSAPROTOCOL_INFOW, *LPWSAPROTOCOL_INFOW;

struct sockaddr {
    ADDRESS_FAMILY sa_family;
    char sa_data[14];
};
typedef struct sockaddr SOCKADDR;

struct in_addr {
    union {
        struct {
            unsigned char s_b1, s_b2, s_b3, s_b4;
        } S_un_b;
        unsigned long S_addr;
    } S_un;
};
// A macro, so it replaces the token s_addr wherever it appears after this header, including in
// unrelated names of that spelling.
#define s_addr S_un.S_addr

struct sockaddr_in {
    short sin_family;
    // Network byte order: port 80 is stored as htons(80), which reads as 0x5000 on a little-endian
    // machine.
    u_short sin_port;
    struct in_addr sin_addr;
    // Pads the record to the 16 bytes of sockaddr: 2 + 2 + 4 + 8.
    char sin_zero[8];
};
typedef struct sockaddr_in SOCKADDR_IN;

struct in6_addr {
    union {
        unsigned char Byte[16];
        unsigned short Word[8];
    } u;
};
struct sockaddr_in6 {
    ADDRESS_FAMILY sin6_family;
    USHORT sin6_port;
    ULONG sin6_flowinfo;
    struct in6_addr sin6_addr;
    ULONG sin6_scope_id;
};
typedef struct sockaddr_in6 SOCKADDR_IN6;

// Large enough for either address family: 2 + 6 + 8 + 112 = 128 bytes. The long long member forces
// 8-byte alignment, so the storage can be viewed as a sockaddr_in or sockaddr_in6.
struct sockaddr_storage {
    ADDRESS_FAMILY ss_family;
    char __ss_pad1[6];
    long long __ss_align;
    char __ss_pad2[112];
};
typedef struct sockaddr_storage SOCKADDR_STORAGE;

// One piece of a scatter/gather transfer.
typedef struct _WSABUF {
    // The length comes before the pointer, the reverse of a POSIX iovec, so the two cannot be cast
    // to each other.
    ULONG len;
    CHAR* buf;
} WSABUF, *LPWSABUF;

typedef OVERLAPPED WSAOVERLAPPED, *LPWSAOVERLAPPED;
typedef void(CALLBACK* LPWSAOVERLAPPED_COMPLETION_ROUTINE)(DWORD error, DWORD bytes, LPWSAOVERLAPPED overlapped,
                                                           DWORD flags);

// ---- ws2_32.dll ----------------------------------------------------------------

int WINAPI WSAStartup(WORD version, LPWSADATA data);
int WINAPI WSACleanup(void);
int WINAPI WSAGetLastError(void);
SOCKET WINAPI WSASocketW(int family, int type, int protocol, LPWSAPROTOCOL_INFOW info, GROUP group, DWORD flags);
int WINAPI WSAIoctl(SOCKET socket, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                    LPDWORD returned, LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
// The WSABUF array need only last for the call, but the memory it points to must last until
// completion. flags is read and written here, while WSASend takes it by value. Zero bytes received
// into a non-empty buffer on a stream socket mean that the peer has finished sending.
int WINAPI WSARecv(SOCKET socket, LPWSABUF buffers, DWORD count, LPDWORD received, LPDWORD flags,
                    LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
int WINAPI WSASend(SOCKET socket, LPWSABUF buffers, DWORD count, LPDWORD sent, DWORD flags,
                   LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
// Sockets are closed with this call, not with CloseHandle.
int WINAPI closesocket(SOCKET socket);
int WINAPI bind(SOCKET socket, const struct sockaddr* address, int length);
int WINAPI listen(SOCKET socket, int backlog);
int WINAPI connect(SOCKET socket, const struct sockaddr* address, int length);
int WINAPI shutdown(SOCKET socket, int how);
// length goes in as the size of the buffer and comes back as the size of the address, so set it
// again before each call.
int WINAPI getsockname(SOCKET socket, struct sockaddr* address, int* length);
int WINAPI getpeername(SOCKET socket, struct sockaddr* address, int* length);
int WINAPI getsockopt(SOCKET socket, int level, int name, char* value, int* length);
int WINAPI setsockopt(SOCKET socket, int level, int name, const char* value, int length);
u_short WINAPI htons(u_short value);
u_short WINAPI ntohs(u_short value);
u_long WINAPI htonl(u_long value);
u_long WINAPI ntohl(u_long value);

}  // extern "C"
