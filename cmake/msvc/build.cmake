# The Microsoft-ABI build of quorvex.dll and yelk.dll: clang-cl and lld-link
# (cmake/toolchain-clang-cl-*.cmake), no C++ standard library, no Windows SDK.
#
# Included by the top-level CMakeLists.txt instead of the rest of it when the
# toolchain sets QUORVEX_MSVC_ABI. The library's sources are the same as in
# the other builds (QUORVEX_SOURCES, Win32 backend); what this build adds:
#   - src/platform/msvc/include: the standard and Win32 headers the sources
#     include, written for this build (see the README there);
#   - src/platform/msvc/*.cpp: the per-module runtime (allocation functions,
#     dynamic initialisers, entry points) that Microsoft's toolchain would
#     link from its own libraries;
#   - import libraries of the system DLLs, made at build time by
#     llvm-dlltool from cmake/msvc/*.def.
# C++ exceptions use msvcrt.dll's handler (__CxxFrameHandler3,
# _CxxThrowException), as /EHsc code built by Microsoft's compiler for that
# runtime does.

# The GNU warning options of the top level mean something else to clang-cl
# (-Wall is -Weverything there): this build sets its own.
set_property(DIRECTORY PROPERTY COMPILE_OPTIONS "")

set(QUORVEX_MSVC_DIR ${PROJECT_SOURCE_DIR}/src/platform/msvc)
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
  set(def ${PROJECT_SOURCE_DIR}/cmake/msvc/${dll}-${QUORVEX_MSVC_ARCH}.def)
  if(NOT EXISTS ${def})
    set(def ${PROJECT_SOURCE_DIR}/cmake/msvc/${dll}.def)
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
endfunction()

# ---- yelk.dll and quorvex.dll ----------------------------------------------------------
# yelk_write is exported at ordinal 18 without a name (yelk/yelk.def); the
# import library that lld-link writes beside the DLL makes importers bind to
# it by that ordinal.
add_library(yelk SHARED yelk/yelk.cpp yelk/yelk.def)
target_compile_definitions(yelk PRIVATE YELK_BUILDING_DLL)
target_include_directories(yelk PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
quorvex_msvc_module(yelk dll)

# Parts of the library that this build leaves out, because they use more of
# the C++ standard library than src/platform/msvc/include offers: the TCP
# helpers (containers, std::function, shared ownership). The Microsoft-ABI
# DLL exports everything else.
set(QUORVEX_MSVC_LEFT_OUT src/net.cpp src/platform/net_win32.cpp)
list(REMOVE_ITEM QUORVEX_SOURCES ${QUORVEX_MSVC_LEFT_OUT})

add_library(quorvex SHARED ${QUORVEX_SOURCES} src/dllmain_win32.cpp)
target_compile_definitions(quorvex PRIVATE QUORVEX_BUILDING_DLL)
target_include_directories(quorvex PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}> PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quorvex PUBLIC yelk)
quorvex_msvc_module(quorvex dll)

install(TARGETS quorvex yelk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The same headers as the other builds install (quorvex_fn.h is templates
# only: an application compiles it with its own standard library).
install(FILES include/quorvex.h include/quorvex_io.h include/quorvex_timer.h include/quorvex_fn.h include/yelk.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(QUORVEX_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/msvc)
endif()
