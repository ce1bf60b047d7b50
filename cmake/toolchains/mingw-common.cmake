# Shared part of the MinGW-w64 toolchain files; QUORVEX_MINGW_TRIPLET names
# the target.
set(CMAKE_C_COMPILER ${QUORVEX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORVEX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORVEX_MINGW_TRIPLET}-windres)
set(CMAKE_OBJDUMP ${QUORVEX_MINGW_TRIPLET}-objdump CACHE FILEPATH "objdump for the target")

set(CMAKE_FIND_ROOT_PATH /usr/${QUORVEX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No compiler runtime DLL beside ours: libgcc, libstdc++ and winpthreads
# are linked into every executable and DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Test programs run through Wine; the wrapper prepares a quiet prefix first.
get_filename_component(_quorvex_root ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
# Its argument is the Wine architecture of the prefix.
if(QUORVEX_MINGW_TRIPLET MATCHES "^x86_64")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_quorvex_root}/scripts/wine-run.sh win64)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_quorvex_root}/scripts/wine-run.sh win32)
endif()
