# The platform of a Microsoft-ABI module built by clang-cl without an SDK or
# a C++ runtime: the compiler options, the import libraries of the system
# DLLs (made at build time by llvm-dlltool from the .def files here), the
# per-module runtime of msvc, and quorvex_msvc_module(), which
# makes a target a DLL or a console program of this platform.
#
# Used by msvc/cmake/build.cmake for the library and its tests, and by
# programs outside the tree (tests/msvc/consumer) in place of an SDK.
# Set QUORVEX_MSVC_ROOT (the source tree) and use a clang-cl toolchain file
# (QUORVEX_MSVC_ARCH, QUORVEX_LLVM_BIN) before including it.
if(NOT DEFINED QUORVEX_MSVC_ROOT)
  message(FATAL_ERROR "QUORVEX_MSVC_ROOT is not set")
endif()

set(QUORVEX_MSVC_DIR ${QUORVEX_MSVC_ROOT}/msvc)
if(QUORVEX_MSVC_ARCH STREQUAL "x86_64")
  set(_msvc_machine i386:x86-64)
  set(_msvc_decorated FALSE)
else()
  set(_msvc_machine i386)
  set(_msvc_decorated TRUE)
endif()

# /W4 is -Wall -Wextra; /Zl: objects name no default library; /GS-: no
# security cookie (there is no runtime to provide it); /X: no system include
# path, only the headers of this build.
add_compile_options(/W4 /WX /Zl /GS- /EHsc /GR /X "/imsvc${QUORVEX_MSVC_DIR}/include")

# ---- import libraries of the system DLLs ---------------------------------------
set(QUORVEX_MSVC_IMPORT_DIR ${CMAKE_BINARY_DIR}/msvc-import)
file(MAKE_DIRECTORY ${QUORVEX_MSVC_IMPORT_DIR})
set(QUORVEX_MSVC_SYSTEM_LIBS "")
foreach(dll kernel32 msvcrt ntdll ws2_32 mswsock)
  # A DLL whose imports differ by architecture has a .def file per target.
  set(def ${QUORVEX_MSVC_ROOT}/msvc/cmake/${dll}-${QUORVEX_MSVC_ARCH}.def)
  if(NOT EXISTS ${def})
    set(def ${QUORVEX_MSVC_ROOT}/msvc/cmake/${dll}.def)
  endif()
  if(NOT _msvc_decorated)
    # x86_64 has one calling convention and no decoration.
    file(READ ${def} text)
    string(REGEX REPLACE "@[0-9]+" "" text "${text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
    set(def ${QUORVEX_MSVC_IMPORT_DIR}/${dll}.def)
    file(WRITE ${def} "${text}")
  endif()
  set(lib ${QUORVEX_MSVC_IMPORT_DIR}/${dll}.lib)
  # -k: the DLL exports the undecorated name.
  add_custom_command(OUTPUT ${lib}
    COMMAND ${QUORVEX_LLVM_BIN}/llvm-dlltool -m ${_msvc_machine} -k -d ${def} -l ${lib}
    DEPENDS ${def}
    COMMENT "Import library ${dll}.lib")
  list(APPEND QUORVEX_MSVC_SYSTEM_LIBS ${lib})
endforeach()
add_custom_target(quorvex_msvc_import_libs DEPENDS ${QUORVEX_MSVC_SYSTEM_LIBS})

# ---- the per-module runtime ---------------------------------------------------------
add_library(quorvex_msvc_runtime OBJECT ${QUORVEX_MSVC_DIR}/runtime.cpp)
add_library(quorvex_msvc_new OBJECT ${QUORVEX_MSVC_DIR}/runtime_new.cpp)

# quorvex_msvc_module(TARGET dll|exe [OWN_ALLOCATION]): makes TARGET a module
# of this build: its runtime, its entry point, the system import libraries,
# and nothing of a default library. OWN_ALLOCATION: the target defines the
# allocation functions itself (a test that fails allocations).
function(quorvex_msvc_module target kind)
  # Every module of the build, for the check of their headers.
  set_property(GLOBAL APPEND PROPERTY QUORVEX_MSVC_MODULES ${target})
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:quorvex_msvc_runtime> ${QUORVEX_MSVC_DIR}/entry_${kind}.cpp)
  if(NOT "OWN_ALLOCATION" IN_LIST ARGN)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:quorvex_msvc_new>)
  endif()
  target_include_directories(${target} PRIVATE ${QUORVEX_MSVC_DIR})
  target_link_libraries(${target} PRIVATE ${QUORVEX_MSVC_SYSTEM_LIBS})
  add_dependencies(${target} quorvex_msvc_import_libs)
  if(kind STREQUAL "dll")
    set(entry _DllMainCRTStartup)
  else()
    set(entry mainCRTStartup)
    target_link_options(${target} PRIVATE /SUBSYSTEM:CONSOLE)
  endif()
  target_link_options(${target} PRIVATE /NODEFAULTLIB /MANIFEST:NO /INCREMENTAL:NO /ENTRY:${entry})
  if(NOT QUORVEX_MSVC_ARCH STREQUAL "x86_64")
    # The image lists its exception handlers (SafeSEH), found through the
    # load configuration of the module runtime: a 32-bit image without the
    # list may register none. /SAFESEH fails the link of an object that
    # cannot give its handlers.
    target_link_options(${target} PRIVATE /SAFESEH)
  endif()
endfunction()
