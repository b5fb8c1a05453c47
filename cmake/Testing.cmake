# Test targets. Every test executable links the fixtures (log capture, the
# platform trace and property stand-ins), gMock and the project's test main.
# ctest runs one case per process; run directly, an executable runs its tests in
# one process, but for the suites that ask for a process of their own
# (tests/main/OwnProcess.h), whose tests the main runs each in a child.

find_package(GTest REQUIRED)
include(GoogleTest)

# The main of every test executable (tests/main/TestMain.cpp).
add_library(cerulix_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/main/TestMain.cpp)
target_compile_options(cerulix_test_main PRIVATE ${CERULIX_WARNINGS})
target_link_libraries(cerulix_test_main PUBLIC GTest::gmock)
target_include_directories(cerulix_test_main PUBLIC ${PROJECT_SOURCE_DIR}/tests/main)

# cerulix_add_test(<name> <sources>... [ENVIRONMENT <VAR=value>...]
#                  [CHILD_PROCESS_TESTS <gtest filter>]): a test executable and its ctest
# cases, run with that environment. The cases that the filter selects start a child
# process of the executable (death tests, proxy programs) and get the label
# child_process, which a cross configuration leaves out when the kernel cannot start the
# target's executables (no binfmt_misc entry for qemu).
function(cerulix_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CHILD_PROCESS_TESTS" ENVIRONMENT)
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${CERULIX_WARNINGS})
  # The platform stand-ins must win over the platform libraries, also for
  # the shared library.
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${name} PRIVATE
    -Wl,--whole-archive cerulix_test_fixtures -Wl,--no-whole-archive
    GTest::gmock cerulix_test_main)
  set(properties TIMEOUT 120)
  if(arg_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${arg_ENVIRONMENT}")
  endif()
  set(others)
  if(arg_CHILD_PROCESS_TESTS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${arg_CHILD_PROCESS_TESTS}"
      PROPERTIES ${properties} LABELS child_process)
    if(arg_CHILD_PROCESS_TESTS STREQUAL "*")
      return()
    endif()
    set(others TEST_FILTER "-${arg_CHILD_PROCESS_TESTS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${others} PROPERTIES ${properties})
endfunction()

# cerulix_add_client_test(<name> <sources>...): a test of the library, linked
# with its internals, for which the shipped shared object is built as well.
function(cerulix_add_client_test name)
  cerulix_add_test(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE cerulix_scheduling_client_static)
  # For tests that load or inspect the shipped shared object.
  target_compile_definitions(${name} PRIVATE
    CERULIX_SHARED_LIBRARY_PATH="$<TARGET_FILE:cerulix_scheduling_client>")
  add_dependencies(${name} cerulix_scheduling_client)
endfunction()
