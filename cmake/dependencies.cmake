# Third-party libraries. On Linux they come from Debian's packages (scripts/setup); the
# Windows build takes the cross-built ones from LUMO_WINDOWS_DEPS (scripts/build-windows-deps)
# and the header-only ones from Debian's packages.
find_package(Threads REQUIRED)

if(WIN32)
  if(NOT LUMO_WINDOWS_DEPS OR NOT EXISTS ${LUMO_WINDOWS_DEPS}/lumo-deps.stamp)
    message(FATAL_ERROR "LUMO_WINDOWS_DEPS must name the prefix made by scripts/build-windows-deps")
  endif()
  list(PREPEND CMAKE_PREFIX_PATH ${LUMO_WINDOWS_DEPS})
  list(PREPEND CMAKE_FIND_ROOT_PATH ${LUMO_WINDOWS_DEPS})
  # pkg-config sees only the cross-built prefix, never the host's libraries. Its .pc files
  # list static dependencies as public ones, so modules use pkg_check_modules unchanged.
  set(ENV{PKG_CONFIG_LIBDIR} ${LUMO_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  find_package(PkgConfig REQUIRED)
  # libcurl's package configuration asks for zlib; the engine links only static archives.
  set(ZLIB_LIBRARY /usr/x86_64-w64-mingw32/lib/libz.a)
  # Windows 10 APIs (process loopback, precise time), wide-character API names, and no
  # min/max macros fighting std::min.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
  # Header-only libraries from the host's Debian packages.
  add_library(lumo_fmt INTERFACE)
  add_library(lumo_json INTERFACE)
  target_include_directories(lumo_json SYSTEM INTERFACE ${PROJECT_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/host-headers)
  file(CREATE_LINK /usr/include/nlohmann ${PROJECT_BINARY_DIR}/host-headers/nlohmann SYMBOLIC)
  file(CREATE_LINK /usr/include/fmt ${PROJECT_BINARY_DIR}/host-headers/fmt SYMBOLIC)
  target_include_directories(lumo_fmt SYSTEM INTERFACE ${PROJECT_BINARY_DIR}/host-headers)
  target_compile_definitions(lumo_fmt INTERFACE FMT_HEADER_ONLY=1)
  add_library(fmt::fmt ALIAS lumo_fmt)
  add_library(nlohmann_json::nlohmann_json ALIAS lumo_json)
else()
  find_package(fmt REQUIRED)
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(PkgConfig REQUIRED)
endif()
