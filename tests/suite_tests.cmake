# Run by the build after a test binary links: lists its tests and writes
# its ctest tests: one per long suite, which is given a cost that starts it
# first, one per test of a suite in EACH (tests of many seconds each, also
# started first), and one per run of up to GROUP other suites, named by them
# (a process per test instead of one per gtest test; most suites take a
# fraction of a second, of which a sanitized binary spends a twentieth
# starting and ending).
# In: BINARY, OUTPUT, PREFIX, SOURCE_DIR, GROUP, LONG and EACH: suites (as
# PREFIX:suite, comma-separated), and COST: the cost of the grouped runs
# (none when empty).
execute_process(COMMAND ${BINARY} --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed: ${rc}")
endif()
string(REPLACE "," ";" long "${LONG}")
string(REPLACE "," ";" each "${EACH}")
string(REPLACE ";" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
function(rivul_add_suite_test name filter cost)
  set(properties "ENVIRONMENT [==[RIVUL_SOURCE_DIR=${SOURCE_DIR}]==]")
  if(cost)
    string(APPEND properties " COST ${cost}")
  endif()
  string(APPEND script "add_test([==[${name}]==] [==[${BINARY}]==] [==[--gtest_filter=${filter}]==])\n"
         "set_tests_properties([==[${name}]==] PROPERTIES ${properties})\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()
set(names "")
set(filter "")
set(count 0)
set(split OFF)
foreach(line IN LISTS lines)
  # A test of a suite that runs one test a process: its line is indented,
  # its name the first word (a parameter's value may follow after a '#').
  if(split AND line MATCHES "^  ([^ ]+)")
    rivul_add_suite_test("${PREFIX}:${suite}.${CMAKE_MATCH_1}" "${suite}.${CMAKE_MATCH_1}" 200)
    continue()
  endif()
  # A suite's line ends with its name and a dot; its tests' lines are indented.
  if(line MATCHES "^([^ ]+)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(FIND each "${PREFIX}:${suite}" at)
    set(split OFF)
    if(at GREATER -1)
      set(split ON)
      continue()
    endif()
    list(FIND long "${PREFIX}:${suite}" at)
    if(at GREATER -1)
      rivul_add_suite_test("${PREFIX}:${suite}" "${suite}.*" 200)
      continue()
    endif()
    if(count GREATER 0)
      string(APPEND names ",")
      string(APPEND filter ":")
    endif()
    string(APPEND names "${suite}")
    string(APPEND filter "${suite}.*")
    math(EXPR count "${count} + 1")
    if(count EQUAL GROUP)
      rivul_add_suite_test("${PREFIX}:${names}" "${filter}" "${COST}")
      set(names "")
      set(filter "")
      set(count 0)
    endif()
  endif()
endforeach()
if(count GREATER 0)
  rivul_add_suite_test("${PREFIX}:${names}" "${filter}" "${COST}")
endif()
file(WRITE ${OUTPUT} "${script}")
