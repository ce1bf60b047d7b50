# The Microsoft-ABI build of quorvex.dll and yelk.dll: clang-cl and lld-link
# (cmake/toolchains/toolchain-clang-cl-*.cmake), no C++ standard library, no Windows SDK.
#
# Included by the top-level CMakeLists.txt instead of the rest of it when the
# toolchain sets QUORVEX_MSVC_ABI. The library's sources are the same as in
# the other builds (QUORVEX_SOURCES, Win32 backend); what this build adds:
#   - msvc/include: the standard and Win32 headers the sources
#     include, written for this build (see the README there);
#   - msvc/*.cpp: the per-module runtime (allocation functions,
#     dynamic initialisers, entry points) that Microsoft's toolchain would
#     link from its own libraries;
#   - import libraries of the system DLLs, made at build time by
#     llvm-dlltool from msvc/cmake/*.def.
# C++ exceptions use msvcrt.dll's handler (__CxxFrameHandler3,
# _CxxThrowException), as /EHsc code built by Microsoft's compiler for that
# runtime does.

# The GNU warning options of the top level mean something else to clang-cl
# (-Wall is -Weverything there): this build sets its own.
set_property(DIRECTORY PROPERTY COMPILE_OPTIONS "")

# Compiler options, system import libraries, the module runtime and
# quorvex_msvc_module(): what an application of this ABI takes from its SDK
# and C++ runtime (an application outside the tree includes the same file).
set(QUORVEX_MSVC_ROOT ${PROJECT_SOURCE_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/platform.cmake)

# ---- yelk.dll and quorvex.dll ----------------------------------------------------------
# yelk_write is exported at ordinal 18 without a name (yelk/yelk.def); the
# import library that lld-link writes beside the DLL makes importers bind to
# it by that ordinal.
add_library(yelk SHARED yelk/yelk.cpp yelk/yelk.def)
target_compile_definitions(yelk PRIVATE YELK_BUILDING_DLL)
target_include_directories(yelk PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
quorvex_msvc_module(yelk dll)

# Parts of the library that this build leaves out: the TCP helpers, whose
# interface passes std::string and std::function (laid out as the
# application's own standard library lays them out, which this build does not
# have) and which use containers msvc/include does not offer.
# The Microsoft-ABI DLL exports everything else.
set(QUORVEX_MSVC_LEFT_OUT src/net/service.cpp src/net/stream.cpp src/net/net.cpp
  src/platform/win32/net_win32.cpp)
list(REMOVE_ITEM QUORVEX_SOURCES ${QUORVEX_MSVC_LEFT_OUT})

add_library(quorvex SHARED ${QUORVEX_SOURCES} src/platform/win32/dllmain_win32.cpp)
target_compile_definitions(quorvex PRIVATE QUORVEX_BUILDING_DLL)
target_include_directories(quorvex PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}> PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quorvex PUBLIC yelk)
quorvex_msvc_module(quorvex dll)

set_target_properties(quorvex yelk PROPERTIES VERSION ${PROJECT_VERSION})

# Preferred base addresses apart from each other and from the linker's
# default (which every other DLL linked without /BASE shares), 16 MiB for
# quorvex.dll above yelk.dll: both load where they were linked, with no
# relocation, unless address space layout randomisation moves them.
if(QUORVEX_MSVC_ARCH STREQUAL "x86_64")
  target_link_options(yelk PRIVATE /BASE:0x62F000000)
  target_link_options(quorvex PRIVATE /BASE:0x630000000)
else()
  target_link_options(yelk PRIVATE /BASE:0x62F00000)
  target_link_options(quorvex PRIVATE /BASE:0x63000000)
endif()

# Installed like the other Windows builds: DLLs in bin, import libraries in
# lib, the headers, and the CMake package (quorvex::quorvex, quorvex::yelk).
install(TARGETS quorvex yelk EXPORT quorvexTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# No table of yelk.dll names the call at ordinal 18: an import library for
# another toolchain is made from this file.
install(FILES yelk/yelk.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
# quorvex_fn.h is templates only: an application compiles it with its own
# standard library.
install(FILES include/quorvex.h include/quorvex_io.h include/quorvex_timer.h include/quorvex_fn.h include/quorvex_metrics.h include/quorvex_timeline.h include/yelk.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
include(${PROJECT_SOURCE_DIR}/cmake/PackageConfig.cmake)

if(QUORVEX_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/msvc)
endif()
