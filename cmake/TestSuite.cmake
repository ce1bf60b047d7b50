# Decides whether the test suite is built, and where its GoogleTest comes
# from. Sets QUORVEX_BUILD_TESTS_RESOLVED (TRUE/FALSE) and, when TRUE,
# QUORVEX_GTEST_FROM: "sources" (built with the suite's own flags, which the
# sanitizer and Windows builds need) or "package" (an installed GTest).
#
# QUORVEX_BUILD_TESTS:
#   AUTO  the suite is built when quorvex is the top-level project and
#         GoogleTest is found; otherwise one message says why it is not;
#   ON    the suite is built; configuring fails when GoogleTest is missing;
#   OFF   the suite is not built.
set(QUORVEX_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (Debian: googletest)")

set(QUORVEX_BUILD_TESTS_RESOLVED FALSE)
set(_quorvex_tests_wanted ${QUORVEX_BUILD_TESTS})
if(QUORVEX_BUILD_TESTS STREQUAL "AUTO")
  if(NOT CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
    # A subproject of another build: its tests are not the parent's business.
    message(STATUS "quorvex: not the top-level project: building the library without its test suite")
    return()
  endif()
endif()

if(_quorvex_tests_wanted)
  if(EXISTS ${QUORVEX_GTEST_SOURCE_DIR}/CMakeLists.txt)
    set(QUORVEX_GTEST_FROM sources)
  else()
    find_package(GTest CONFIG QUIET)
    if(NOT GTest_FOUND)
      find_package(GTest QUIET)
    endif()
    if(TARGET GTest::gtest AND TARGET GTest::gtest_main)
      set(QUORVEX_GTEST_FROM package)
    endif()
  endif()
endif()

if(QUORVEX_GTEST_FROM)
  set(QUORVEX_BUILD_TESTS_RESOLVED TRUE)
elseif(QUORVEX_BUILD_TESTS STREQUAL "AUTO")
  message(STATUS "quorvex: GoogleTest not found (no sources in ${QUORVEX_GTEST_SOURCE_DIR}, no GTest package): "
                 "building the library without its test suite")
elseif(_quorvex_tests_wanted)
  message(FATAL_ERROR "quorvex: QUORVEX_BUILD_TESTS is ${QUORVEX_BUILD_TESTS} but GoogleTest was not found: "
                      "install it (Debian: googletest), set QUORVEX_GTEST_SOURCE_DIR to its sources, "
                      "or configure with -DQUORVEX_BUILD_TESTS=OFF")
endif()
unset(_quorvex_tests_wanted)
