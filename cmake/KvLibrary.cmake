# kv_add_library(<target> DEF <file.def> SOURCES ... [LINK ...] [VERSION x.y.z] [SOVERSION n])
#
# Builds a shared library whose dynamic symbol table holds exactly the names
# listed in its .def file. The .def file keeps the export ordinals for a
# Windows build; here it is turned into a GNU ld version script, so that the
# list of exports lives in one place.
function(kv_add_library target)
  cmake_parse_arguments(KV "" "DEF;VERSION;SOVERSION" "SOURCES;LINK" ${ARGN})
  add_library(${target} SHARED ${KV_SOURCES})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  add_custom_command(
    OUTPUT ${script}
    COMMAND ${CMAKE_COMMAND} -DDEF=${KV_DEF} -DOUT=${script} -P ${PROJECT_SOURCE_DIR}/cmake/def_to_version_script.cmake
    DEPENDS ${KV_DEF} ${PROJECT_SOURCE_DIR}/cmake/def_to_version_script.cmake
    COMMENT "Version script for ${target}")
  add_custom_target(${target}_map DEPENDS ${script})
  add_dependencies(${target} ${target}_map)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
  if(NOT KV_SANITIZE)
    # With sanitizers the runtime comes from the executable.
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include)
  if(KV_LINK)
    target_link_libraries(${target} PRIVATE ${KV_LINK})
  endif()
  if(KV_VERSION)
    set_target_properties(${target} PROPERTIES VERSION ${KV_VERSION})
  endif()
  # "0" is a valid SOVERSION, but false to if().
  if(NOT "${KV_SOVERSION}" STREQUAL "")
    set_target_properties(${target} PROPERTIES SOVERSION ${KV_SOVERSION})
  endif()
  set_target_properties(${target} PROPERTIES KV_DEF_FILE ${KV_DEF})
endfunction()

define_property(TARGET PROPERTY KV_DEF_FILE BRIEF_DOCS "export list" FULL_DOCS "the .def file of a library")
