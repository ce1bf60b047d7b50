// Entry point of quorvex.dll. The library keeps no per-thread state that the
// loader would have to announce, so it asks for the thread attach and detach
// notifications to be turned off and does nothing else at load or unload.
//
// The request's result is not needed. The loader refuses it for a module
// with static thread-local storage, which the MinGW runtime gives every DLL
// it links; the notifications then go on reaching this function, which
// ignores them, and the runtime's own thread-exit cleanup keeps running.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
