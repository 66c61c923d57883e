# Project-wide warnings for our own targets (third-party headers come in as SYSTEM).
function(norvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers
                                           $<$<BOOL:${NORVANE_WARNINGS_AS_ERRORS}>:-Werror>)
endfunction()

# norvane_add_gtest(NAME LABELS "unit;db" SOURCES a.cpp b.cpp LIBS lib1 lib2)
function(norvane_add_gtest name)
  cmake_parse_arguments(T "" "" "LABELS;SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  norvane_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} norvane-test-support GTest::gtest GTest::gmock GTest::gtest_main)
  set(extra "")
  if(T_PROPERTIES)
    set(extra PROPERTIES ${T_PROPERTIES})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS ${extra})
  # Labels are a list, which PROPERTIES would split; set them on the discovered tests from an
  # include file that ctest reads after the discovery's own.
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_file}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()
