# The Microsoft-ABI build (see toolchain-clang-cl-i686.cmake) for 64-bit
# Windows; tests run under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(QUORVEX_MSVC_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/../../msvc/cmake/toolchain-common.cmake)
