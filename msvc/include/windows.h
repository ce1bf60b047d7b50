// The Win32 vocabulary of the Microsoft-ABI build: the types, constants and
// kernel32.dll calls that the library's Win32 backend and its tests use,
// declared with their documented layouts and calling conventions. The import
// library made from msvc/cmake/kernel32.def resolves the calls (by their
// decorated i686 names, so a wrong argument list fails to link).
#pragma once

#include <stddef.h>

#include "quorvex_msvc_srwlock.h"

// Declares kernel32 handles, waits, completion ports, threads and files as plain types and
// prototypes, and implements the interlocked operations inline with compiler builtins. Overlapped
// transfers tie the parts together: a caller fills an OVERLAPPED, starts a transfer on a handle
// bound to a port, and gets the same pointer back when the completion is dequeued. The calling
// convention matters on i686, where a __stdcall callee pops its own arguments, so a mismatched
// call unbalances the stack.
#define WINAPI __stdcall
#define CALLBACK __stdcall
#define APIENTRY __stdcall

extern "C" {

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef unsigned long DWORD;
typedef long LONG;
typedef unsigned long ULONG;
typedef unsigned short USHORT;
typedef unsigned int UINT;
typedef long long LONGLONG;
typedef unsigned long long ULONGLONG;
typedef char CHAR;
typedef wchar_t WCHAR;
typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef DWORD* LPDWORD;
typedef BOOL* LPBOOL;
#if defined(_WIN64)
// long stays 32 bits on Win64, so integers that must hold a pointer need long long here.
typedef long long INT_PTR, LONG_PTR;
typedef unsigned long long UINT_PTR, ULONG_PTR, DWORD_PTR, SIZE_T;
#else
typedef int INT_PTR;
typedef long LONG_PTR;
typedef unsigned int UINT_PTR;
// On i686 these are the same type as DWORD, so passing a DWORD* as a PULONG_PTR compiles here but
// fails on Win64, where the sizes differ.
typedef unsigned long ULONG_PTR, DWORD_PTR, SIZE_T;
#endif
typedef ULONG_PTR* PULONG_PTR;

typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
// Carries no parameter list: cast the result of GetProcAddress to the function's real signature
// before calling it.
typedef INT_PTR(WINAPI* FARPROC)();

#define TRUE 1
#define FALSE 0
#define INFINITE 0xFFFFFFFFu
// Going through LONG_PTR sign-extends -1 to pointer width. CreateFileA reports failure with this
// value, but CreateEventA, CreateThread and CreateIoCompletionPort with null, so each test must
// match its call.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_HANDLE_EOF 38L
#define ERROR_OPERATION_ABORTED 995L
// Not a failure: the transfer has started, and its OVERLAPPED and buffer must stay alive until it
// completes.
#define ERROR_IO_PENDING 997L

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define MAX_PATH 260

typedef struct _SECURITY_ATTRIBUTES {
    // Must hold the size of the structure: 12 on i686, 24 on Win64 because of pointer alignment.
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Identifies one transfer by its address, so it must not be moved, reused or freed while that
// transfer is pending.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            // The 64-bit file position in two halves: position 0x100000010 is Offset 0x10 and
            // OffsetHigh 1.
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// Views of the same 8 bytes, low half first as on a little-endian machine: QuadPart 0x100000002
// reads as LowPart 2 and HighPart 1. The sign lies in HighPart.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef struct _GUID {
    unsigned long Data1;
    unsigned short Data2;
    unsigned short Data3;
    unsigned char Data4[8];
} GUID;

typedef union _RTL_RUN_ONCE {
    PVOID Ptr;
} INIT_ONCE, *PINIT_ONCE, *LPINIT_ONCE;
#define INIT_ONCE_STATIC_INIT {0}
// Returning FALSE marks the initialisation as failed, and a later InitOnceExecuteOnce on the same
// object tries again.
typedef BOOL(WINAPI* PINIT_ONCE_FN)(PINIT_ONCE once, PVOID parameter, PVOID* context);

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID parameter);


// ---- kernel32.dll ------------------------------------------------------------

DWORD WINAPI GetLastError(void);
// The error value belongs to the calling thread; read it right after the failing call, before
// another call can replace it.
void WINAPI SetLastError(DWORD error);
BOOL WINAPI CloseHandle(HANDLE handle);

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state, LPCSTR name);
BOOL WINAPI SetEvent(HANDLE event);
BOOL WINAPI ResetEvent(HANDLE event);
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);

// Has two uses: INVALID_HANDLE_VALUE with a null port creates a port, while a real handle with an
// existing port binds that handle to it under key.
HANDLE WINAPI CreateIoCompletionPort(HANDLE file, HANDLE existing_port, ULONG_PTR key, DWORD concurrency);
BOOL WINAPI PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, LPOVERLAPPED overlapped);
// FALSE has two meanings: with *overlapped null nothing was dequeued (a timeout, for instance);
// otherwise a failed transfer was dequeued, and its bytes and key are filled in.
BOOL WINAPI GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, PULONG_PTR key, LPOVERLAPPED* overlapped,
                                      DWORD milliseconds);

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                           LPVOID parameter, DWORD flags, LPDWORD thread_id);
DWORD WINAPI GetCurrentThreadId(void);
BOOL WINAPI SwitchToThread(void);
void WINAPI ExitProcess(UINT code);

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* counter);
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency);

BOOL WINAPI InitOnceExecuteOnce(PINIT_ONCE once, PINIT_ONCE_FN function, PVOID parameter, LPVOID* context);
// SleepConditionVariableSRW, WakeConditionVariable, WakeAllConditionVariable:
// in quorvex_msvc_srwlock.h.

BOOL WINAPI DisableThreadLibraryCalls(HMODULE module);
HMODULE WINAPI GetModuleHandleA(LPCSTR name);
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name);

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
                          DWORD disposition, DWORD flags, HANDLE template_file);
BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD length, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD length, LPDWORD written, LPOVERLAPPED overlapped);
// Only requests cancellation: the transfer still completes, often with ERROR_OPERATION_ABORTED,
// and its memory is in use until then. A null overlapped covers all of the process's transfers on
// the handle.
BOOL WINAPI CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
HANDLE WINAPI GetStdHandle(DWORD which);
DWORD WINAPI GetTempPathA(DWORD size, LPSTR buffer);
UINT WINAPI GetTempFileNameA(LPCSTR folder, LPCSTR prefix, UINT unique, LPSTR name);

// ---- atomic operations (compiler intrinsics in the SDK, builtins here) -------

inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
    // On a mismatch the builtin stores the value it found into comparand; on a match comparand
    // already equals it. Either way comparand ends as the old value: target 5, comparand 5,
    // exchange 9 leaves 9 and returns 5; target 7 stays 7 and returns 7.
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
// Returns the new value, unlike the exchanges, which return the old one: a counter going from 1 to
// 0 through InterlockedDecrement yields 0.
inline LONG InterlockedIncrement(LONG volatile* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

}  // extern "C"
