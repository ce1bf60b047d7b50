# What the suite's `cmake -P` scripts share: their arguments checked in one
# way, one way to run a step that must succeed, and one way to fail with the
# problems a check collected.

# Fails naming the first of the given variables that the caller did not set
# (-DNAME=...); CONFIG, when not set, is RelWithDebInfo.
macro(quorvex_script_arguments)
  foreach(var ${ARGN})
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "${var} is not set")
    endif()
  endforeach()
  if(NOT DEFINED CONFIG OR CONFIG STREQUAL "")
    set(CONFIG RelWithDebInfo)
  endif()
endmacro()

# quorvex_script_run(WHAT STEP COMMAND...): runs COMMAND; fails with
# "WHAT: STEP failed (STATUS)" unless it exits with 0.
function(quorvex_script_run what step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what}: ${step} failed (${status})")
  endif()
endfunction()

# quorvex_script_report(LIST [HEADER]): fails with every entry of the list
# variable LIST, one a line (after HEADER and a colon, when given); nothing
# when the list is empty.
function(quorvex_script_report list)
  if(${list})
    string(REPLACE ";" "\n" report "${${list}}")
    if(ARGC GREATER 1)
      set(report "${ARGV1}:\n${report}")
    endif()
    message(FATAL_ERROR "${report}")
  endif()
endfunction()

# quorvex_check_imports(FILE TEXT PREFIX ALLOWED): adds to the caller's
# `failures` a line for each DLL that TEXT (a tool's listing of the imports
# of FILE) names after PREFIX, one a line, and that the list ALLOWED does not
# hold (compared in lower case).
function(quorvex_check_imports file text prefix allowed)
  string(REGEX MATCHALL "${prefix}[^\n]+" lines "${text}")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^${prefix}" "" name "${line}")
    string(STRIP "${name}" name)
    string(TOLOWER "${name}" lower)
    if(NOT lower IN_LIST allowed)
      list(APPEND failures "${file} imports ${name}, which is not a system DLL")
    endif()
  endforeach()
  set(failures ${failures} PARENT_SCOPE)
endfunction()
