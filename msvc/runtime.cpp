// The part of a C++ runtime that the Microsoft toolchain links into every
// module, for the Microsoft-ABI build: the table of dynamic initialisers and
// the module's exit list, the TLS directory that thread_local variables need,
// the load configuration with the table of exception handlers (i686),
// the guard of function-local statics, and the symbols the compiler expects
// (_fltused, the type_info vftable, _purecall, __std_terminate). Each DLL and
// executable of this build links its own copy, as a module built by
// Microsoft's compiler does. The allocation functions are apart, in
// runtime_new.cpp, so that a test program can bring its own.
#include "runtime.h"

#include <climits>
#include <cstddef>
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

// ---- thread-local storage -----------------------------------------------------------

// The loader gives every thread a copy of the module's .tls section (its
// thread_local variables, which the compiler places in .tls$) and stores the
// module's slot in _tls_index; the TLS directory, found by the linker under
// the name _tls_used, tells it where these are. thread_local variables with
// dynamic initialisation are initialised on first use, by the compiler's own
// guard, so no TLS callback is needed: the callback list is empty.
typedef void(WINAPI* TlsCallback)(PVOID module, DWORD reason, PVOID reserved);

#pragma section(".tls", read, write)
#pragma section(".tls$ZZZ", read, write)
#pragma section(".CRT$XLA", long, read)
#pragma section(".CRT$XLZ", long, read)

extern "C" {

ULONG _tls_index = 0;
__declspec(allocate(".tls")) char _tls_start = 0;
__declspec(allocate(".tls$ZZZ")) char _tls_end = 0;
__declspec(allocate(".CRT$XLA")) TlsCallback __xl_a = nullptr;
__declspec(allocate(".CRT$XLZ")) TlsCallback __xl_z = nullptr;

struct TlsDirectory {
    ULONG_PTR StartAddressOfRawData;
    ULONG_PTR EndAddressOfRawData;
    ULONG_PTR AddressOfIndex;
    ULONG_PTR AddressOfCallBacks;
    DWORD SizeOfZeroFill;
    DWORD Characteristics;
};
extern const TlsDirectory _tls_used;
const TlsDirectory _tls_used = {reinterpret_cast<ULONG_PTR>(&_tls_start), reinterpret_cast<ULONG_PTR>(&_tls_end),
                                reinterpret_cast<ULONG_PTR>(&_tls_index),
                                reinterpret_cast<ULONG_PTR>(&__xl_a + 1), 0, 0};

}  // extern "C"

#if defined(_M_IX86)
#pragma comment(linker, "/include:__tls_used")
// i686 code reaches the thread's TLS array at fs:[__tls_array]: offset 0x2C
// of the thread environment block.
__asm__(".globl __tls_array\n.set __tls_array, 0x2C");
#else
#pragma comment(linker, "/include:_tls_used")
#endif

// ---- load configuration (i686) ------------------------------------------------------

#if defined(_M_IX86)
// A 32-bit image lists the exception handlers that its stack frames may
// register (SafeSEH): the loader and the dispatcher refuse a frame handler
// that is not in the list of its image, and an image without the list (its
// "no SEH" flag set) may register none, so no catch of the module would run.
// Every function with a C++ try or a destructor to run on unwinding registers
// a handler of its own. The linker collects them into a sorted table under
// __safe_se_handler_table, with their number as the address of
// __safe_se_handler_count (an absolute symbol, never relocated); the loader
// finds the table through the load configuration directory, the structure
// the linker finds under the name _load_config_used and enters in the PE
// header. Its layout is that of the 32-bit load configuration: one record of
// 32-bit fields, virtual addresses as pointers; it ends after GuardFlags, the
// fields of control-flow guard all zero (the modules are not built for it),
// and its first field is its size. There is no security cookie either
// (modules are compiled with /GS-).
struct LoadConfigDirectory32 {
    DWORD Size;
    DWORD TimeDateStamp;
    WORD MajorVersion;
    WORD MinorVersion;
    DWORD GlobalFlagsClear;
    DWORD GlobalFlagsSet;
    DWORD CriticalSectionDefaultTimeout;
    DWORD DeCommitFreeBlockThreshold;
    DWORD DeCommitTotalFreeThreshold;
    const void* LockPrefixTable;
    DWORD MaximumAllocationSize;
    DWORD VirtualMemoryThreshold;
    DWORD ProcessAffinityMask;
    DWORD ProcessHeapFlags;
    WORD CSDVersion;
    WORD DependentLoadFlags;
    const void* EditList;
    const void* SecurityCookie;
    const void* SEHandlerTable;
    const void* SEHandlerCount;  // the count itself, in a field of address size
    const void* GuardCFCheckFunctionPointer;
    const void* GuardCFDispatchFunctionPointer;
    const void* GuardCFFunctionTable;
    DWORD GuardCFFunctionCount;
    DWORD GuardFlags;
};
static_assert(sizeof(LoadConfigDirectory32) == 92, "the 32-bit load configuration through GuardFlags");
static_assert(offsetof(LoadConfigDirectory32, SEHandlerTable) == 64, "SEHandlerTable at offset 64");
static_assert(offsetof(LoadConfigDirectory32, SEHandlerCount) == 68, "SEHandlerCount at offset 68");

extern "C" {

extern const void* const __safe_se_handler_table[];
extern const char __safe_se_handler_count;

// Constant-initialised: the loader reads it before any code of the module runs.
extern const LoadConfigDirectory32 _load_config_used;
[[clang::require_constant_initialization]] const LoadConfigDirectory32 _load_config_used = {
    sizeof(LoadConfigDirectory32),
    0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, 0, 0, 0, 0, nullptr, nullptr,
    __safe_se_handler_table,
    &__safe_se_handler_count,
    nullptr, nullptr, nullptr, 0, 0};

}  // extern "C"

// Nothing of the module refers to it: keep it.
#pragma comment(linker, "/include:__load_config_used")
#endif

// ---- function-local statics -------------------------------------------------------

// The protocol that clang-cl and Microsoft's compiler emit for a function-local
// static with dynamic initialisation, guard word `guard` (0 at first):
//
//   if (*guard > _Init_thread_epoch) {      // not yet seen by this thread
//       _Init_thread_header(guard);
//       if (*guard == -1) { initialise; _Init_thread_footer(guard); }
//   }
//
// The header lets one thread initialise (guard -1) and makes the others wait
// until it is done; the footer gives the guard the next epoch, which every
// thread copies into its _Init_thread_epoch once it has seen the result.
// An exception out of the initialiser calls _Init_thread_abort: the next
// caller tries again.
namespace {

constexpr int kUninitialized = 0;
constexpr int kBeingInitialized = -1;
constexpr int kEpochStart = INT_MIN;

SRWLOCK statics_lock = SRWLOCK_INIT;
CONDITION_VARIABLE statics_done = CONDITION_VARIABLE_INIT;
int global_epoch = kEpochStart;  // guarded by statics_lock

}  // namespace

extern "C" {

thread_local int _Init_thread_epoch = kEpochStart;

void __cdecl _Init_thread_header(int* guard) {
    AcquireSRWLockExclusive(&statics_lock);
    for (;;) {
        if (*guard == kUninitialized) {
            *guard = kBeingInitialized;
            break;
        }
        if (*guard != kBeingInitialized) {
            _Init_thread_epoch = global_epoch;
            break;
        }
        SleepConditionVariableSRW(&statics_done, &statics_lock, INFINITE, 0);
    }
    ReleaseSRWLockExclusive(&statics_lock);
}

void __cdecl _Init_thread_footer(int* guard) {
    AcquireSRWLockExclusive(&statics_lock);
    ++global_epoch;
    *guard = global_epoch;
    _Init_thread_epoch = global_epoch;
    ReleaseSRWLockExclusive(&statics_lock);
    WakeAllConditionVariable(&statics_done);
}

void __cdecl _Init_thread_abort(int* guard) {
    AcquireSRWLockExclusive(&statics_lock);
    *guard = kUninitialized;
    ReleaseSRWLockExclusive(&statics_lock);
    WakeAllConditionVariable(&statics_done);
}

}  // extern "C"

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
    // The markers are distinct objects to the compiler; hide where the
    // pointers come from, so that walking from one to the other is taken as
    // written (the linker placed the initialisers between them).
    InitFunction* entry = initializers_begin + 1;
    InitFunction* end = initializers_end;
    __asm__ volatile("" : "+r"(entry), "+r"(end));
    for (; entry < end; ++entry) {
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
