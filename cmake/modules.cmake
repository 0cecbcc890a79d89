# lumo_record_deps(<target> <module dir> <deps...>): notes which modules a module declares, for
# the include check (tests/deps), which fails when a module includes another's header without
# declaring it here.
function(lumo_record_deps target dir)
  set(modules "")
  foreach(dep ${ARGN})
    if(dep MATCHES "^lumo_(.+)$")
      list(APPEND modules ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(JOIN modules "," joined)
  set_property(GLOBAL APPEND PROPERTY LUMO_MODULE_DEPS "${dir}:${joined}")
endfunction()

# lumo_module(<target> [DEPS ...]): a static library made of every .cpp directly in the
# calling directory, with the project's warnings. Modules link each other through DEPS.
function(lumo_module target)
  cmake_parse_arguments(M "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(APPEND srcs ${M_SOURCES})
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${LUMO_WARNINGS})
  target_link_libraries(${target} PUBLIC ${M_DEPS})
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  lumo_record_deps(${target} ${dir} ${M_DEPS})
endfunction()
