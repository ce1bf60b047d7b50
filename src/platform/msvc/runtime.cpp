// The part of a C++ runtime that the Microsoft toolchain links into every
// module, for the Microsoft-ABI build: the table of dynamic initialisers and
// the module's exit list, and the symbols the compiler expects (_fltused,
// the type_info vftable, _purecall, __std_terminate). Each DLL and
// executable of this build links its own copy, as a module built by
// Microsoft's compiler does. The allocation functions are apart, in
// runtime_new.cpp, so that a test program can bring its own.
#include "runtime.h"

#include <cstdlib>
#include <exception>
#include <windows.h>

extern "C" {

// Tells the linker that floating point is in use; nothing reads it.
int _fltused = 0;

// The vftable of std::type_info, which every RTTI and exception type
// descriptor names. The runtime compares descriptors by name and never calls
// through it, so a placeholder serves.
extern const void* const quorvex_type_info_vftable[2] __asm__("??_7type_info@@6B@");
const void* const quorvex_type_info_vftable[2] = {nullptr, nullptr};

// A pure virtual function called during construction or destruction.
int __cdecl _purecall(void) { abort(); }

// What clang-cl calls when an exception leaves a noexcept function.
[[noreturn]] void __cdecl __std_terminate(void) { abort(); }

}  // extern "C"

[[noreturn]] void std::terminate() noexcept { abort(); }

// ---- dynamic initialisers and the exit list -------------------------------------

typedef void(__cdecl* InitFunction)(void);

// The compiler places the dynamic initialisers of namespace-scope objects in
// .CRT$XCU; the linker sorts the .CRT$XC* sections by name, so these two
// markers bracket them.
#pragma section(".CRT$XCA", long, read)
#pragma section(".CRT$XCZ", long, read)
__declspec(allocate(".CRT$XCA")) static InitFunction initializers_begin[1] = {nullptr};
__declspec(allocate(".CRT$XCZ")) static InitFunction initializers_end[1] = {nullptr};

namespace {

// Functions registered with atexit (destructors of static objects, among
// them), run in reverse order when the module ends.
constexpr int kExitListSize = 64;
InitFunction exit_list[kExitListSize];
int exit_count = 0;
SRWLOCK exit_lock = SRWLOCK_INIT;

}  // namespace

namespace quorvex_msvc {

void RunInitializers() {
    for (InitFunction* entry = initializers_begin + 1; entry < initializers_end; ++entry) {
        if (*entry != nullptr) (*entry)();
    }
}

void RunExitList() {
    for (;;) {
        AcquireSRWLockExclusive(&exit_lock);
        InitFunction function = exit_count > 0 ? exit_list[--exit_count] : nullptr;
        ReleaseSRWLockExclusive(&exit_lock);
        if (function == nullptr) return;
        function();
    }
}

}  // namespace quorvex_msvc

extern "C" int __cdecl atexit(InitFunction function) {
    AcquireSRWLockExclusive(&exit_lock);
    const bool recorded = exit_count < kExitListSize;
    if (recorded) exit_list[exit_count++] = function;
    ReleaseSRWLockExclusive(&exit_lock);
    return recorded ? 0 : -1;
}
