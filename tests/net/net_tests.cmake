# The TCP helpers on real sockets, and on Linux the same suite on the epoll
# fallback of the completion port.
quorvex_add_test(net_test TIMEOUT 120 BOTH_BACKENDS SOURCES net/net_test.cpp net/net_stop_test.cpp
  net/net_resource_test.cpp)
if(WIN32)
  target_link_libraries(net_test PRIVATE ws2_32)
endif()


# quorvex_add_example_test(NAME PROGRAM SCRIPT ARGS...): SCRIPT (Python) drives
# the example PROGRAM, given ARGS and then the server's command; the Windows
# build runs the server under its Wine wrapper, Linux once per port backend.
function(quorvex_add_example_test name program script)
  quorvex_add_command_test(${name} TIMEOUT 180 BOTH_BACKENDS COMMAND
    ${Python3_EXECUTABLE} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${script} ${ARGN}
    ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${program}>)
endfunction()

find_package(Python3 COMPONENTS Interpreter)
find_program(QUORVEX_WRK wrk)
if(Python3_Interpreter_FOUND AND TARGET line_server)
  # The line server's answers and idle timeouts.
  quorvex_add_example_test(line_server_test line_server line_check.py)
endif()
if(Python3_Interpreter_FOUND AND QUORVEX_WRK AND TARGET http_server)
  # The HTTP example, answer by answer from a small client, then loaded by wrk
  # with a script that checks every answer.
  quorvex_add_example_test(http_server_test http_server http_check.py ${QUORVEX_WRK})
elseif(TARGET http_server)
  message(STATUS "http_server_test needs Python 3 and wrk: not run")
endif()
