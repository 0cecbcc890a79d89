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
endfunction()
