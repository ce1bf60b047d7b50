# What an installation tells its consumers besides the targets: the version
# (checked against the header's macros), pkg-config files for quorvex and
# yelk, and, for a sanitizer build, the sanitizer flags that a program
# linking the instrumented libraries must be built with.

# ---- version ------------------------------------------------------------------
# quorvex.h carries the version for the preprocessor; it must say what
# project(VERSION) says.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/quorvex.h _quorvex_version_lines
  REGEX "^#define QUORVEX_VERSION_(MAJOR|MINOR|PATCH) ")
set(_quorvex_header_version "")
foreach(part MAJOR MINOR PATCH)
  set(_value "")
  foreach(line IN LISTS _quorvex_version_lines)
    if(line MATCHES "^#define QUORVEX_VERSION_${part} +([0-9]+)")
      set(_value ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(_value STREQUAL "")
    message(FATAL_ERROR "include/quorvex.h does not define QUORVEX_VERSION_${part}")
  endif()
  list(APPEND _quorvex_header_version ${_value})
endforeach()
string(REPLACE ";" "." _quorvex_header_version "${_quorvex_header_version}")
if(NOT _quorvex_header_version VERSION_EQUAL PROJECT_VERSION)
  message(FATAL_ERROR "include/quorvex.h says version ${_quorvex_header_version}, "
                      "project(VERSION) says ${PROJECT_VERSION}")
endif()

# ---- sanitizer builds -----------------------------------------------------------
# Instrumented libraries need the sanitizer's runtime in the program, which
# therefore is compiled and linked with the same flag: the installed CMake
# targets and the pkg-config files carry it.
set(QUORVEX_CONSUMER_FLAGS "")
if(QUORVEX_ASAN)
  set(QUORVEX_CONSUMER_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr)
elseif(QUORVEX_TSAN)
  set(QUORVEX_CONSUMER_FLAGS -fsanitize=thread)
endif()
if(QUORVEX_CONSUMER_FLAGS)
  foreach(target quorvex yelk)
    target_compile_options(${target} INTERFACE $<INSTALL_INTERFACE:${QUORVEX_CONSUMER_FLAGS}>)
    target_link_options(${target} INTERFACE $<INSTALL_INTERFACE:${QUORVEX_CONSUMER_FLAGS}>)
  endforeach()
endif()

# ---- pkg-config -----------------------------------------------------------------
# The files locate the installation from their own place (${pcfiledir}), so
# that a prefix chosen at install time (cmake --install --prefix) holds.
set(QUORVEX_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${QUORVEX_PKGCONFIG_DIR})
  set(QUORVEX_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH _quorvex_up /root/${QUORVEX_PKGCONFIG_DIR} /root)
  string(REGEX REPLACE "/$" "" _quorvex_up "${_quorvex_up}")
  set(QUORVEX_PC_PREFIX "\${pcfiledir}/${_quorvex_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
    set(QUORVEX_PC_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(QUORVEX_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(QUORVEX_PC_FLAGS "")
foreach(flag IN LISTS QUORVEX_CONSUMER_FLAGS)
  string(APPEND QUORVEX_PC_FLAGS " ${flag}")
endforeach()
foreach(name quorvex yelk)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${name}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc DESTINATION ${QUORVEX_PKGCONFIG_DIR})
endforeach()
unset(_quorvex_version_lines)
unset(_quorvex_header_version)
unset(_quorvex_up)
unset(_value)
