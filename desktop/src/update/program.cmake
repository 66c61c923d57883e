# The program's updater (after the GTK backend made the program), and its end-to-end test: the
# program installed into a temporary prefix updates itself from a loopback https feed.
if(NOT TARGET norvane-drive)
  return()
endif()
target_link_libraries(norvane-drive PRIVATE nv-update)

if(NORVANE_TEST_BUILD)
  # The same program reporting a later version: the package the end-to-end test offers. Its
  # version function comes first, so the application library's is never linked in.
  # Both versions come from the project's: publishing a release changes them together.
  math(EXPR NV_NEXT_PATCH "${PROJECT_VERSION_PATCH} + 1")
  set(NV_NEXT_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${NV_NEXT_PATCH}")
  add_executable(norvane-drive-next ${CMAKE_SOURCE_DIR}/desktop/src/program/main.cpp
                                    ${CMAKE_SOURCE_DIR}/desktop/tests/update/e2e/next_version.cpp)
  target_compile_definitions(norvane-drive-next PRIVATE NORVANE_NEXT_VERSION="${NV_NEXT_VERSION}")
  target_link_libraries(norvane-drive-next PRIVATE nv-commands nv-shell-gtk nv-update)
  set_target_properties(norvane-drive-next PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/desktop)
  norvane_warnings(norvane-drive-next)

  # Missing tools fail the test (their NOTFOUND path cannot run), not everyone's configuration.
  find_program(NV_MINISIGN minisign)
  find_program(NV_OPENSSL openssl)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME desktop_update_e2e
           COMMAND ${CMAKE_SOURCE_DIR}/testing/gui/run-in-session.sh ${Python3_EXECUTABLE}
                   ${CMAKE_SOURCE_DIR}/desktop/tests/update/e2e/self_update_test.py
                   --program $<TARGET_FILE:norvane-drive>
                   --next-program $<TARGET_FILE:norvane-drive-next>
                   --version ${PROJECT_VERSION} --next-version ${NV_NEXT_VERSION}
                   --minisign ${NV_MINISIGN} --openssl ${NV_OPENSSL}
                   --xwindow $<TARGET_FILE:nv-xwindow>
                   --out ${CMAKE_BINARY_DIR}/desktop/update-e2e)
  # Runs the test build's program: takes its turn with the other program tests (see the GTK shell's).
  set_tests_properties(desktop_update_e2e PROPERTIES LABELS "e2e" TIMEOUT 300
                       RESOURCE_LOCK norvane_test_web_app_port)
endif()
