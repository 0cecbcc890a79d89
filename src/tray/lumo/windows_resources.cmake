# Windows resources of lumo.exe: the three icon groups (1 normal, also the executable's own
# icon; 2 recording; 3 grey) and the engine as RCDATA 101. The icons are drawn at build time;
# the .rc names the engine's path, and depends on it so a rebuilt engine is embedded again.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(icon_dir ${CMAKE_CURRENT_BINARY_DIR}/icons)
set(icons ${icon_dir}/lumo-1.ico ${icon_dir}/lumo-2.ico ${icon_dir}/lumo-3.ico)
add_custom_command(
  OUTPUT ${icons}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/icons/make_icons.py ${icon_dir}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/icons/make_icons.py
  COMMENT "Drawing the tray icons")
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/lumo.rc CONTENT
"1 ICON \"${icon_dir}/lumo-1.ico\"
2 ICON \"${icon_dir}/lumo-2.ico\"
3 ICON \"${icon_dir}/lumo-3.ico\"
101 RCDATA \"$<TARGET_FILE:lumo-cap>\"
")
target_sources(lumo PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/lumo.rc)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/lumo.rc PROPERTIES
  OBJECT_DEPENDS "${icons};${engine_header}")
include(${PROJECT_SOURCE_DIR}/cmake/windows_executable.cmake)
lumo_windows_executable(lumo "Brivan Lumo")
