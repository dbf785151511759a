# The operator UI embedded into the executable: at build time every file of
# ui/dist is brotli-compressed into a generated C++ source that defines the
# asset table (src/shell/assets.hpp), compiled into the shell module.
#
# Without the UI build (GATE_BUILD_UI=OFF) a one-page stand-in from
# cmake/fallback_ui is embedded instead.

add_executable(gate_embed_assets ${CMAKE_SOURCE_DIR}/cmake/tools/embed_assets.cpp)
target_link_libraries(gate_embed_assets PRIVATE PkgConfig::BROTLI)
target_compile_options(gate_embed_assets PRIVATE -Wall -Wextra -Wpedantic)

set(GATE_EMBEDDED_ASSETS ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
if(DEFINED GATE_UI_DIST AND TARGET gate_ui)
  set(gate_assets_source ${GATE_UI_DIST})
  set(gate_assets_stamp ${GATE_UI_DIST}/index.html)
else()
  set(gate_assets_source ${CMAKE_SOURCE_DIR}/cmake/fallback_ui)
  set(gate_assets_stamp ${CMAKE_SOURCE_DIR}/cmake/fallback_ui/index.html)
endif()

# The page's stamp changes with every UI build; the tool rewrites the source
# only when the embedded bytes change.
add_custom_command(OUTPUT ${GATE_EMBEDDED_ASSETS}
  COMMAND gate_embed_assets ${gate_assets_source} ${GATE_EMBEDDED_ASSETS}
  DEPENDS gate_embed_assets ${gate_assets_stamp}
  COMMENT "Embedding the operator UI"
  VERBATIM)
target_sources(gate_shell PRIVATE ${GATE_EMBEDDED_ASSETS})
