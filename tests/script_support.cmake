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
