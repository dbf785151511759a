# Each subsystem folder is an object library of its own, so a test links only
# the subsystems it exercises; the product links all of them as one static
# library.

set_property(GLOBAL PROPERTY GATE_MODULES "")

function(gate_module name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${name})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${ARG_DIR}/*.cpp ${CMAKE_SOURCE_DIR}/src/${ARG_DIR}/*.c)
  if(NOT srcs)
    # A module whose sources are not written yet still links.
    set(srcs ${CMAKE_BINARY_DIR}/empty_${name}.cpp)
    file(WRITE ${srcs} "// no sources yet\n")
  endif()
  add_library(gate_${name} OBJECT ${srcs})
  target_link_libraries(gate_${name} PUBLIC gate_options)
  set_property(GLOBAL APPEND PROPERTY GATE_MODULES ${name})
  set_property(GLOBAL PROPERTY GATE_DEPS_${name} ${ARG_DEPS})
endfunction()

# The modules `names` need, themselves included (transitive, cycles allowed).
function(gate_module_closure out)
  set(result "")
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue item)
    if(NOT item IN_LIST result)
      list(APPEND result ${item})
      get_property(deps GLOBAL PROPERTY GATE_DEPS_${item})
      list(APPEND queue ${deps})
    endif()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(gate_core_library name)
  get_property(modules GLOBAL PROPERTY GATE_MODULES)
  add_library(${name} STATIC)
  foreach(m ${modules})
    target_link_libraries(${name} PUBLIC gate_${m})
  endforeach()
endfunction()

# Links the object libraries of the given modules (and what they use) into
# an executable.
function(gate_link_modules target)
  gate_module_closure(mods ${ARGN})
  foreach(m ${mods})
    target_link_libraries(${target} PRIVATE gate_${m})
  endforeach()
endfunction()
