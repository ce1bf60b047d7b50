// The module startup of the Microsoft-ABI build (runtime.cpp): what the entry
// points of a DLL (entry_dll.cpp) and of an executable (entry_exe.cpp) run
// before and after the module's own code.
#pragma once

namespace quorvex_msvc {

// Runs the dynamic initialisers of the module's namespace-scope objects, in
// the order the linker placed them. Once, before any other code of the module.
void RunInitializers();

// Runs what was registered with atexit, the latest first. Once, when the
// module ends.
void RunExitList();

}  // namespace quorvex_msvc
