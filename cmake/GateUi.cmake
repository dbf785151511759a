# The operator web UI in ui/: built by npm into ui/dist (the page, one script,
# one style sheet and the font files, all under /assets/), and tested by
# Vitest as the CTest test `ui_vitest` (label "ui").
#
# gate_ui           builds ui/dist; gate-station depends on it
# GATE_UI_DIST      the folder to embed
#
# The page names where the administrator's notes are installed
# (GATE_ADMIN_NOTES_INSTALLED, from the install prefix), given to the build
# as VITE_ADMIN_NOTES_PATH; a change of prefix builds the page again.

option(GATE_BUILD_UI "Build and test the operator web UI with npm" ON)
if(NOT GATE_BUILD_UI)
  return()
endif()

find_program(GATE_NPM npm REQUIRED)
set(GATE_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(GATE_UI_DIST ${GATE_UI_DIR}/dist CACHE INTERNAL "Built operator UI")

# npm ci when the lockfile is newer than the installed packages (the
# bootstrap normally did it already, so a fresh build does not install twice).
set(GATE_UI_INSTALLED ${CMAKE_BINARY_DIR}/ui-packages.stamp)
add_custom_command(OUTPUT ${GATE_UI_INSTALLED}
  COMMAND sh -c "if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then ${GATE_NPM} ci --no-audit --no-fund; fi"
  COMMAND ${CMAKE_COMMAND} -E touch ${GATE_UI_INSTALLED}
  WORKING_DIRECTORY ${GATE_UI_DIR}
  DEPENDS ${GATE_UI_DIR}/package.json ${GATE_UI_DIR}/package-lock.json
  COMMENT "Checking the operator UI's packages"
  VERBATIM)

file(GLOB_RECURSE GATE_UI_SOURCES CONFIGURE_DEPENDS
  ${GATE_UI_DIR}/src/*.ts ${GATE_UI_DIR}/src/*.tsx ${GATE_UI_DIR}/src/*.css)
list(FILTER GATE_UI_SOURCES EXCLUDE REGEX "(\\.test\\.tsx?$|/src/test/)")
set(GATE_UI_NOTES_STAMP ${CMAKE_BINARY_DIR}/ui-admin-notes-path.txt)
file(CONFIGURE OUTPUT ${GATE_UI_NOTES_STAMP} CONTENT "${GATE_ADMIN_NOTES_INSTALLED}\n")
add_custom_command(OUTPUT ${GATE_UI_DIST}/index.html
  COMMAND ${CMAKE_COMMAND} -E env VITE_ADMIN_NOTES_PATH=${GATE_ADMIN_NOTES_INSTALLED} ${GATE_NPM} run build --silent
  WORKING_DIRECTORY ${GATE_UI_DIR}
  DEPENDS ${GATE_UI_INSTALLED} ${GATE_UI_SOURCES} ${GATE_UI_DIR}/index.html ${GATE_UI_NOTES_STAMP}
          ${GATE_UI_DIR}/vite.config.ts ${GATE_UI_DIR}/tsconfig.json
  COMMENT "Building the operator UI (ui/dist)"
  VERBATIM)
add_custom_target(gate_ui ALL DEPENDS ${GATE_UI_DIST}/index.html)
if(TARGET gate-station)
  add_dependencies(gate-station gate_ui)
endif()

if(GATE_BUILD_TESTS)
  add_test(NAME ui_vitest COMMAND ${GATE_NPM} test --silent WORKING_DIRECTORY ${GATE_UI_DIR})
  set_tests_properties(ui_vitest PROPERTIES LABELS ui TIMEOUT 600)
endif()
