# The portable overlapped I/O suite, and on Linux the same suite on the epoll
# fallback of the completion port.
quorvex_add_test(io_test SOURCES io_test.cpp)
if(NOT WIN32)
  add_test(NAME io_test_epoll COMMAND ${CMAKE_COMMAND} -E env QUORVEX_PORT_BACKEND=epoll $<TARGET_FILE:io_test>)
  math(EXPR io_epoll_timeout "60 * ${QUORVEX_TEST_TIMEOUT_FACTOR}")
  set_tests_properties(io_test_epoll PROPERTIES TIMEOUT ${io_epoll_timeout})
endif()

# The echo server example driven by a client this project did not write
# (Python's socket module), on 127.0.0.1. The Windows build runs the server
# under its Wine wrapper; on Linux the test runs once per port backend.
find_package(Python3 COMPONENTS Interpreter)
if(TARGET echo_server AND Python3_Interpreter_FOUND)
  math(EXPR echo_timeout "120 * ${QUORVEX_TEST_TIMEOUT_FACTOR}")
  set(echo_command ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/echo_client.py
      ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:echo_server>)
  add_test(NAME echo_server_test COMMAND ${echo_command})
  set_tests_properties(echo_server_test PROPERTIES TIMEOUT ${echo_timeout})
  if(NOT WIN32)
    add_test(NAME echo_server_epoll_test COMMAND ${CMAKE_COMMAND} -E env QUORVEX_PORT_BACKEND=epoll ${echo_command})
    set_tests_properties(echo_server_epoll_test PROPERTIES TIMEOUT ${echo_timeout})
  endif()
endif()
