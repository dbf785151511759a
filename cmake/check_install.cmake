# Test of `make install`'s layout: installs the build into a temporary
# prefix and checks the executable, the desktop entry and the icons against
# the identity the station itself carries (src/shell/manifest.hpp), and the
# administrator's notes.
#
#   cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<source> -DPREFIX=<empty dir>
#         -DWINDOW_MODULE=<the window module's path under the prefix> -P check_install.cmake

function(fail message)
  message(FATAL_ERROR "install layout: ${message}")
endfunction()

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  fail("cmake --install failed")
endif()

# The identity the executable is built with.
file(READ ${SOURCE_DIR}/src/shell/manifest.hpp manifest)
string(REGEX MATCH "kAppIdentity{[^}]*}" identity "${manifest}")
string(REGEX MATCHALL "\"[^\"]*\"" words "${identity}")
list(GET words 0 product)
list(GET words 1 version)
list(GET words 2 identifier)
string(REPLACE "\"" "" product ${product})
string(REPLACE "\"" "" version ${version})
string(REPLACE "\"" "" identifier ${identifier})

if(NOT EXISTS ${PREFIX}/bin/gate-station)
  fail("no bin/gate-station")
endif()
# The window module, where the executable looks for it, and the executable
# itself linked without the window's libraries (it opens them with the
# module, only when it shows a window).
if(NOT EXISTS ${PREFIX}/${WINDOW_MODULE})
  fail("no window module ${WINDOW_MODULE}")
endif()
execute_process(COMMAND readelf -d ${PREFIX}/bin/gate-station OUTPUT_VARIABLE dynamic RESULT_VARIABLE read)
if(NOT read EQUAL 0)
  fail("readelf -d bin/gate-station failed")
endif()
if(dynamic MATCHES "\\[(lib(gtk|gdk|webkit|javascriptcore|soup)[^]]*)\\]")
  fail("bin/gate-station needs ${CMAKE_MATCH_1}")
endif()

set(entry ${PREFIX}/share/applications/${identifier}.desktop)
if(NOT EXISTS ${entry})
  fail("no desktop entry named ${identifier}.desktop")
endif()
file(STRINGS ${entry} lines)
foreach(expected "[Desktop Entry]" "Type=Application" "Name=${product}" "Icon=${identifier}"
                 "StartupWMClass=${identifier}" "X-Velastor-Version=${version}" "Terminal=false")
  list(FIND lines "${expected}" at)
  if(at EQUAL -1)
    fail("desktop entry lacks '${expected}'")
  endif()
endforeach()
list(FILTER lines INCLUDE REGEX "^Exec=")
if(NOT lines MATCHES "^Exec=/.*/bin/gate-station$")
  fail("Exec is not the absolute executable path: ${lines}")
endif()

# The administrator's notes, as written in docs/, where the not-ready
# screen's pointer says an installed station has them.
set(notes ${PREFIX}/share/doc/${identifier}/ADMIN-NOTES.md)
if(NOT EXISTS ${notes})
  fail("no share/doc/${identifier}/ADMIN-NOTES.md")
endif()
file(SHA256 ${notes} installed_notes)
file(SHA256 ${SOURCE_DIR}/docs/ADMIN-NOTES.md written_notes)
if(NOT installed_notes STREQUAL written_notes)
  fail("the installed notes differ from docs/ADMIN-NOTES.md")
endif()
# The page's entry script holds the pointer (its workers are scripts of
# their own).
file(GLOB page_scripts ${SOURCE_DIR}/ui/dist/assets/index-*.js)
if(NOT page_scripts)
  fail("no built page script under ui/dist/assets")
endif()
foreach(script ${page_scripts})
  file(READ ${script} page)
  if(NOT page MATCHES "/share/doc/${identifier}/ADMIN-NOTES.md")
    fail("the built page does not point at share/doc/${identifier}/ADMIN-NOTES.md")
  endif()
endforeach()

foreach(size 16 24 32 48 64 128 256)
  set(icon ${PREFIX}/share/icons/hicolor/${size}x${size}/apps/${identifier}.png)
  if(NOT EXISTS ${icon})
    fail("no ${size}x${size} icon")
  endif()
  # PNG signature, then the IHDR chunk's width and height.
  file(READ ${icon} header HEX LIMIT 24)
  string(SUBSTRING ${header} 0 16 signature)
  string(SUBSTRING ${header} 32 8 width)
  string(SUBSTRING ${header} 40 8 height)
  math(EXPR expected "${size}" OUTPUT_FORMAT HEXADECIMAL)
  string(REPLACE "0x" "" expected ${expected})
  string(LENGTH ${expected} digits)
  math(EXPR pad "8 - ${digits}")
  string(REPEAT "0" ${pad} zeros)
  if(NOT signature STREQUAL "89504e470d0a1a0a")
    fail("${size}x${size} icon is not a PNG")
  endif()
  if(NOT width STREQUAL "${zeros}${expected}" OR NOT height STREQUAL "${zeros}${expected}")
    fail("icon ${size}x${size} measures 0x${width} x 0x${height}")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
