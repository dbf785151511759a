# `make install` (cmake --install): the executable, its window module, its
# desktop entry, its icons (16 to 256 pixels, PNG) in the hicolor theme, all
# named after the application identifier, and the administrator's notes in
# share/doc/<identifier>/ (GATE_ADMIN_NOTES_INSTALLED, which the operator
# UI's not-ready screen names). The identity here must match
# src/shell/manifest.hpp; the CTest test `install_layout` (label "install")
# installs into a temporary prefix and compares them.
include(GNUInstallDirs)

set(GATE_PRODUCT_NAME "Gate Velastor")
set(GATE_APP_IDENTIFIER "id.velastor.gate-desktop")
set(GATE_APP_VERSION "0.2.0")
set(GATE_INSTALLED_EXECUTABLE "${CMAKE_INSTALL_FULL_BINDIR}/gate-station")

configure_file(${CMAKE_SOURCE_DIR}/packaging/gate-station.desktop.in
               ${CMAKE_BINARY_DIR}/packaging/${GATE_APP_IDENTIFIER}.desktop @ONLY)

install(TARGETS gate-station RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS gate_window LIBRARY DESTINATION ${GATE_WINDOW_MODULE_DIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/${GATE_APP_IDENTIFIER}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
set(GATE_ADMIN_NOTES_INSTALLED "${CMAKE_INSTALL_FULL_DATADIR}/doc/${GATE_APP_IDENTIFIER}/ADMIN-NOTES.md")
install(FILES ${CMAKE_SOURCE_DIR}/docs/ADMIN-NOTES.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${GATE_APP_IDENTIFIER})
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/${size}x${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${GATE_APP_IDENTIFIER}.png)
endforeach()

if(GATE_BUILD_TESTS)
  add_test(NAME install_layout
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
                   -DPREFIX=${CMAKE_BINARY_DIR}/install-layout-test
                   -DWINDOW_MODULE=${GATE_WINDOW_MODULE_DIR}/gate-station-window.so -P ${CMAKE_SOURCE_DIR}/cmake/check_install.cmake)
  set_tests_properties(install_layout PROPERTIES LABELS install TIMEOUT 120)
endif()
