// The Winsock extensions the Microsoft-ABI build uses: AcceptEx from
// mswsock.dll (msvc/cmake/mswsock.def) and ConnectEx, which the provider
// hands out through WSAIoctl.
#pragma once

#include <winsock2.h>

extern "C" {

#define SO_UPDATE_ACCEPT_CONTEXT 0x700B
#define SO_UPDATE_CONNECT_CONTEXT 0x7010

BOOL WINAPI AcceptEx(SOCKET listener, SOCKET accepting, PVOID buffer, DWORD receive_length,
                     DWORD local_address_length, DWORD remote_address_length, LPDWORD received,
                     LPOVERLAPPED overlapped);

typedef BOOL(WINAPI* LPFN_CONNECTEX)(SOCKET socket, const struct sockaddr* name, int name_length,
                                     PVOID send_buffer, DWORD send_length, LPDWORD sent, LPOVERLAPPED overlapped);
#define WSAID_CONNECTEX {0x25a207b9, 0xddf3, 0x4660, {0x8e, 0xe9, 0x76, 0xe5, 0x8c, 0x74, 0x06, 0x3e}}

}  // extern "C"
