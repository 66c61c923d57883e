# Checks of the tree and of the build itself, run by ctest (label "build").

# The declared style (.clang-format) holds for every tracked C and C++ file. clang-format 14 is
# the formatter the style was written for (scripts/setup installs it); another version formats
# differently, so the check names the version it needs instead of judging with another.
find_program(NORVANE_CLANG_FORMAT NAMES clang-format-14 clang-format)
add_test(NAME build.format
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_format.sh ${CMAKE_SOURCE_DIR} "${NORVANE_CLANG_FORMAT}")
set_tests_properties(build.format PROPERTIES LABELS "build" TIMEOUT 300)

# A build as a packager makes it (build type None, no option given, other deployment settings than
# the defaults) has none of the test build's hooks and uses its configured settings throughout
# (cmake/check_non_test_build.sh). It builds the program a second time: label "build", given the
# processors its build uses.
if(NORVANE_TEST_BUILD AND NORVANE_BUILD_GUI)
  add_test(NAME build.non_test_program
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_non_test_build.sh ${CMAKE_SOURCE_DIR}
                   ${CMAKE_BINARY_DIR}/non-test-check $<TARGET_FILE:norvane-drive>)
  set_tests_properties(build.non_test_program PROPERTIES LABELS "build" TIMEOUT 1800 PROCESSORS 4
                       ENVIRONMENT "NORVANE_CHECK_BUILD_JOBS=4")
endif()
