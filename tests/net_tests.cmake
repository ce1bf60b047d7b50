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
