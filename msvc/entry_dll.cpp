// Entry point of a DLL of the Microsoft-ABI build: it runs the module's
// dynamic initialisers before the DLL's own DllMain sees the process attach,
// and the module's exit list after DllMain has seen the detach. Every other
// notification goes to DllMain unchanged. A DLL without a DllMain of its own
// gets one that accepts every notification, as Microsoft's runtime provides.
#include <windows.h>

#include "runtime.h"

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

BOOL WINAPI quorvex_msvc_DefaultDllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

#if defined(_M_IX86)
#pragma comment(linker, "/alternatename:_DllMain@12=_quorvex_msvc_DefaultDllMain@12")
#else
#pragma comment(linker, "/alternatename:DllMain=quorvex_msvc_DefaultDllMain")
#endif

BOOL WINAPI _DllMainCRTStartup(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) quorvex_msvc::RunInitializers();
    const BOOL result = DllMain(instance, reason, reserved);
    if (reason == DLL_PROCESS_DETACH) quorvex_msvc::RunExitList();
    return result;
}

}  // extern "C"
