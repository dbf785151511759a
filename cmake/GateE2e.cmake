# Browser tests of the operator UI against a real `gate-station --headless`
# (Playwright's playwright-core driving Debian's chromium; no browser is
# downloaded), run by Vitest from ui/ as the CTest test `ui_e2e` (label
# "e2e"). Their fixture repositories and seeded homes come from
# gate_e2e_fixture (tests/e2e/fixture.cpp).
#
# `make bench` runs ui/e2e/*.perf.ts the same way against the Release build.

if(NOT TARGET gate_ui)
  return()
endif()

add_executable(gate_e2e_fixture ${CMAKE_SOURCE_DIR}/tests/e2e/fixture.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/git/snapshot_builder.cpp ${CMAKE_SOURCE_DIR}/tests/support/common/temp_dir.cpp)
gate_link_modules(gate_e2e_fixture sync)
target_link_libraries(gate_e2e_fixture PRIVATE gate_options)
target_include_directories(gate_e2e_fixture PRIVATE ${CMAKE_SOURCE_DIR}/tests)

set(GATE_E2E_ENV
  GATE_STATION_EXE=$<TARGET_FILE:gate-station>
  GATE_E2E_FIXTURE=$<TARGET_FILE:gate_e2e_fixture>
  GATE_CHROMIUM=/usr/bin/chromium)

if(GATE_BUILD_TESTS)
  # The command-center stand-in of the test support library as a program,
  # for the heartbeat and attendance exchange the administration tests drive.
  add_executable(gate_e2e_command_center ${CMAKE_SOURCE_DIR}/tests/e2e/command_center_main.cpp)
  target_link_libraries(gate_e2e_command_center PRIVATE gate_test_support_http gate_options)
  list(APPEND GATE_E2E_ENV GATE_E2E_COMMAND_CENTER=$<TARGET_FILE:gate_e2e_command_center>)
  add_test(NAME ui_e2e COMMAND ${GATE_NPM} run --silent e2e WORKING_DIRECTORY ${GATE_UI_DIR})
  set_tests_properties(ui_e2e PROPERTIES LABELS e2e TIMEOUT 900 ENVIRONMENT "${GATE_E2E_ENV}")
endif()
