// Entry point of quorvex.dll. The library keeps no per-thread state that the
// loader would have to announce, so it turns off the thread attach and detach
// notifications and does nothing else at load or unload.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
