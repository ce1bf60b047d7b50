// Entry point of a console program of the Microsoft-ABI build: dynamic
// initialisers, main without arguments, the exit list, then the process ends
// with main's result once the output streams are flushed.
#include <cstdio>
#include <windows.h>

#include "runtime.h"

int main();

extern "C" void __cdecl mainCRTStartup() {
    quorvex_msvc::RunInitializers();
    const int result = main();
    quorvex_msvc::RunExitList();
    fflush(nullptr);
    ExitProcess(static_cast<UINT>(result));
}
