# Cross build of quorvex.dll and yelk.dll for 32-bit Windows in the Microsoft
# C++ ABI (the ABI of applications built with Microsoft's compiler), with
# LLVM's clang-cl and lld-link (Debian: clang-14, lld-14, llvm-14).
#
# No Microsoft C++ standard library and no Windows SDK are used: the build
# compiles against the small headers in msvc/include and links
# import libraries that it makes from the .def files in msvc/cmake. Tests run
# under Wine. See msvc/cmake/build.cmake and docs/windows.md.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)
set(QUORVEX_MSVC_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/../../msvc/cmake/toolchain-common.cmake)
