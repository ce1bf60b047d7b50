// The slim reader/writer lock and the condition variable of kernel32.dll,
// shared by <mutex>, <condition_variable> and <windows.h> of the
// Microsoft-ABI build, so that the C++ headers do not bring in the whole
// Win32 vocabulary.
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

typedef struct _RTL_CONDITION_VARIABLE {
    void* Ptr;
} CONDITION_VARIABLE, *PCONDITION_VARIABLE;
#define CONDITION_VARIABLE_INIT {0}
int __stdcall SleepConditionVariableSRW(PCONDITION_VARIABLE condition, PSRWLOCK lock, unsigned long milliseconds,
                                        unsigned long flags);
void __stdcall WakeConditionVariable(PCONDITION_VARIABLE condition);
void __stdcall WakeAllConditionVariable(PCONDITION_VARIABLE condition);
}
