# Cross build for 32-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-i686-posix),
# tests run under Wine.
#
# The posix flavour of the compiler is used because its C++ runtime has
# std::thread, std::mutex and std::condition_variable (the win32 flavour of
# GCC 12 has none of them), which the log library and the tests use. Its
# thread support (winpthreads) and the C++ runtime are linked statically, so
# the DLLs and executables need nothing beyond the system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QUORVEX_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
