// The slim reader/writer lock of kernel32.dll, shared by <mutex> and
// <windows.h> of the Microsoft-ABI build so that <mutex> does not bring in
// the whole Win32 vocabulary.
#pragma once

extern "C" {
typedef struct _RTL_SRWLOCK {
    void* Ptr;
} SRWLOCK, *PSRWLOCK;
#define SRWLOCK_INIT {0}

void __stdcall InitializeSRWLock(PSRWLOCK lock);
void __stdcall AcquireSRWLockExclusive(PSRWLOCK lock);
void __stdcall ReleaseSRWLockExclusive(PSRWLOCK lock);
unsigned char __stdcall TryAcquireSRWLockExclusive(PSRWLOCK lock);
}
