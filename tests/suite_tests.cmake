# Run by the build after a test binary links: lists its tests and writes one
# ctest test per suite (a process per suite instead of one per test; each
# process of a sanitized binary spends a third of a second starting).
# In: BINARY, OUTPUT, PREFIX, SOURCE_DIR, and LONG: the long suites (as
# PREFIX:suite, comma-separated), which are given a cost that starts them first.
execute_process(COMMAND ${BINARY} --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed: ${rc}")
endif()
string(REPLACE "," ";" long "${LONG}")
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  # A suite's line ends with its name and a dot; its tests' lines are indented.
  if(line MATCHES "^([^ ]+)\\.( .*)?$")
    set(test "${PREFIX}:${CMAKE_MATCH_1}")
    set(cost "")
    list(FIND long "${test}" at)
    if(at GREATER -1)
      set(cost " COST 200")
    endif()
    string(APPEND script "add_test([==[${test}]==] [==[${BINARY}]==] [==[--gtest_filter=${CMAKE_MATCH_1}.*]==])\n"
           "set_tests_properties([==[${test}]==] PROPERTIES ENVIRONMENT [==[RIVUL_SOURCE_DIR=${SOURCE_DIR}]==]${cost})\n")
  endif()
endforeach()
file(WRITE ${OUTPUT} "${script}")
