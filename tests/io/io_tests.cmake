# The portable overlapped I/O suite, and on Linux the same suite on the epoll
# fallback of the completion port.
quorvex_add_test(io_test BOTH_BACKENDS SOURCES io/io_test.cpp io/io_failure_test.cpp
  io/io_loop_test.cpp)

# The echo server example driven by a client this project did not write
# (Python's socket module), on 127.0.0.1. The Windows build runs the server
# under its Wine wrapper; on Linux the test runs once per port backend.
find_package(Python3 COMPONENTS Interpreter)
if(TARGET echo_server AND Python3_Interpreter_FOUND)
  quorvex_add_command_test(echo_server_test TIMEOUT 120 BOTH_BACKENDS COMMAND
    ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/echo_client.py
    ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:echo_server>)
endif()
if(TARGET echo_server AND Python3_Interpreter_FOUND AND NOT WIN32)
  # The echo server out of descriptors: it waits instead of spinning, says so
  # once, serves its connections meanwhile and recovers.
  quorvex_add_command_test(echo_server_exhaustion_test TIMEOUT 120 BOTH_BACKENDS COMMAND
    ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/echo_exhaustion.py $<TARGET_FILE:echo_server>)
endif()

# The I/O loop's sleep until a due time and the dequeue until a deadline
# behind it, on both Linux port backends.
if(NOT WIN32)
  quorvex_add_test(io_delayed_sleep_test SOURCES io/io_delayed_sleep_test.cpp)
endif()
