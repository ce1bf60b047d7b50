# Shared part of the clang-cl toolchain files; QUORVEX_MSVC_ARCH names the
# target (i686 or x86_64).
set(QUORVEX_MSVC_ABI ON CACHE BOOL "Microsoft C++ ABI build with clang-cl (no C++ standard library)" FORCE)
set(QUORVEX_MSVC_ARCH ${QUORVEX_MSVC_ARCH} CACHE STRING "Target of the Microsoft-ABI build" FORCE)

set(QUORVEX_LLVM_BIN /usr/lib/llvm-14/bin CACHE PATH "LLVM tools of the Microsoft-ABI build")
set(CMAKE_CXX_COMPILER ${QUORVEX_LLVM_BIN}/clang-cl)
set(CMAKE_C_COMPILER ${QUORVEX_LLVM_BIN}/clang-cl)
set(CMAKE_LINKER ${QUORVEX_LLVM_BIN}/lld-link)
set(CMAKE_AR ${QUORVEX_LLVM_BIN}/llvm-lib)
set(CMAKE_RC_COMPILER ${QUORVEX_LLVM_BIN}/llvm-rc)
set(CMAKE_MT ${QUORVEX_LLVM_BIN}/llvm-mt)
if(QUORVEX_MSVC_ARCH STREQUAL "x86_64")
  set(_quorvex_triple x86_64-pc-windows-msvc)
  set(_quorvex_wine win64)
else()
  set(_quorvex_triple i686-pc-windows-msvc)
  set(_quorvex_wine win32)
endif()
set(CMAKE_CXX_COMPILER_TARGET ${_quorvex_triple})
set(CMAKE_C_COMPILER_TARGET ${_quorvex_triple})

# There is no C runtime to link a test program against before the build has
# made its import libraries: the compiler checks build static libraries.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# No SDK: none of the default Windows libraries exists. The build links the
# import libraries it generates, by full path.
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

get_filename_component(_quorvex_root ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_quorvex_root}/scripts/wine-run.sh ${_quorvex_wine})
