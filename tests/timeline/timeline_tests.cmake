# The timeline page: its text (every build, Windows under Wine included), and
# on Linux the page in headless Chromium (tests/timeline/check_timeline_page.py):
# the trace it embeds parsed back with Python's json module, its drawing (the
# counts its script reports, its hover, zoom and drag), and a screenshot that
# is not blank. The browser tests skip (exit status 77) only where Chromium
# cannot run.
quorvex_add_test(timeline_html_test SOURCES timeline/timeline_html_test.cpp)

find_package(Python3 COMPONENTS Interpreter)
if(NOT WIN32 AND Python3_Interpreter_FOUND)
  # timeline_page TRACE.json PAGE.html: the page of any trace file.
  add_executable(timeline_page ${CMAKE_CURRENT_LIST_DIR}/write_page.cpp)
  target_link_libraries(timeline_page PRIVATE quorvex_static)

  set(timeline_check ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_timeline_page.py)
  math(EXPR timeline_timeout "300 * ${QUORVEX_TEST_TIMEOUT_FACTOR}")
  set(timeline_dir ${CMAKE_CURRENT_BINARY_DIR}/timeline)
  file(MAKE_DIRECTORY ${timeline_dir})

  # The checked-in sample: a few threads, waits, I/O completions, and names
  # with quotes, markup, a script's end tag and text beyond ASCII.
  set(sample_trace ${CMAKE_CURRENT_LIST_DIR}/sample_trace.json)
  set(sample_page ${timeline_dir}/sample_timeline.html)
  add_test(NAME timeline_sample_page COMMAND timeline_page ${sample_trace} ${sample_page})
  set_tests_properties(timeline_sample_page PROPERTIES FIXTURES_SETUP timeline_sample_page)
  foreach(check json dom screenshot)
    add_test(NAME timeline_sample_page_${check}
      COMMAND ${timeline_check} ${sample_page} --trace ${sample_trace} --check ${check})
    set_tests_properties(timeline_sample_page_${check} PROPERTIES FIXTURES_REQUIRED timeline_sample_page
      SKIP_RETURN_CODE 77 TIMEOUT ${timeline_timeout})
  endforeach()

  # A hundred thousand events: the page reads and draws them all, within a
  # bound that only a page that does not stay usable misses.
  set(large_trace ${timeline_dir}/large_trace.json)
  set(large_page ${timeline_dir}/large_timeline.html)
  add_test(NAME timeline_large_trace
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/make_large_trace.py 100000 ${large_trace})
  set_tests_properties(timeline_large_trace PROPERTIES FIXTURES_SETUP timeline_large_trace)
  add_test(NAME timeline_large_page COMMAND timeline_page ${large_trace} ${large_page})
  set_tests_properties(timeline_large_page PROPERTIES
    FIXTURES_REQUIRED timeline_large_trace FIXTURES_SETUP timeline_large_page)
  add_test(NAME timeline_large_page_dom
    COMMAND ${timeline_check} ${large_page} --trace ${large_trace} --check all --max-ready-ms 20000)
  set_tests_properties(timeline_large_page_dom PROPERTIES FIXTURES_REQUIRED timeline_large_page
    SKIP_RETURN_CODE 77 TIMEOUT ${timeline_timeout})
endif()
