# The TCP helpers on real sockets, and on Linux the same suite on the epoll
# fallback of the completion port.
quorvex_add_test(net_test TIMEOUT 120 SOURCES net_test.cpp)
if(WIN32)
  target_link_libraries(net_test PRIVATE ws2_32)
else()
  add_test(NAME net_test_epoll COMMAND ${CMAKE_COMMAND} -E env QUORVEX_PORT_BACKEND=epoll $<TARGET_FILE:net_test>)
  math(EXPR net_epoll_timeout "120 * ${QUORVEX_TEST_TIMEOUT_FACTOR}")
  set_tests_properties(net_test_epoll PROPERTIES TIMEOUT ${net_epoll_timeout})
endif()

# The HTTP example, checked answer by answer by a small client and then loaded
# by wrk with a script that checks every answer; the Windows build runs the
# server under its Wine wrapper, Linux once per port backend.
find_package(Python3 COMPONENTS Interpreter)
find_program(QUORVEX_WRK wrk)
if(TARGET http_server AND Python3_Interpreter_FOUND AND QUORVEX_WRK)
  math(EXPR http_timeout "180 * ${QUORVEX_TEST_TIMEOUT_FACTOR}")
  set(http_command ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/http_check.py ${QUORVEX_WRK}
      ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:http_server>)
  add_test(NAME http_server_test COMMAND ${http_command})
  set_tests_properties(http_server_test PROPERTIES TIMEOUT ${http_timeout})
  if(NOT WIN32)
    add_test(NAME http_server_epoll_test COMMAND ${CMAKE_COMMAND} -E env QUORVEX_PORT_BACKEND=epoll ${http_command})
    set_tests_properties(http_server_epoll_test PROPERTIES TIMEOUT ${http_timeout})
  endif()
elseif(TARGET http_server)
  message(STATUS "http_server_test needs Python 3 and wrk: not run")
endif()

# The line server example with its idle timeouts, driven by Python's socket
# module; on Linux once per port backend.
if(TARGET line_server AND Python3_Interpreter_FOUND)
  math(EXPR line_timeout "120 * ${QUORVEX_TEST_TIMEOUT_FACTOR}")
  set(line_command ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/line_check.py
      ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:line_server>)
  add_test(NAME line_server_test COMMAND ${line_command})
  set_tests_properties(line_server_test PROPERTIES TIMEOUT ${line_timeout})
  if(NOT WIN32)
    add_test(NAME line_server_epoll_test COMMAND ${CMAKE_COMMAND} -E env QUORVEX_PORT_BACKEND=epoll ${line_command})
    set_tests_properties(line_server_epoll_test PROPERTIES TIMEOUT ${line_timeout})
  endif()
endif()
