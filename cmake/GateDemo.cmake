# gate-demo-data (tools/demo_data.cpp): the sample event of `make demo`
# (scripts/demo.sh), written with the snapshot writer the tests use.
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo fontconfig)
add_executable(gate-demo-data ${CMAKE_SOURCE_DIR}/tools/demo_data.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/git/snapshot_builder.cpp)
gate_link_modules(gate-demo-data config)
target_link_libraries(gate-demo-data PRIVATE gate_options PkgConfig::CAIRO)
target_include_directories(gate-demo-data PRIVATE ${CMAKE_SOURCE_DIR}/tests)
