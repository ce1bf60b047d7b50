# What the suite's `cmake -P` scripts share: their arguments checked in one
# way, and one way to run a step that must succeed.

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
