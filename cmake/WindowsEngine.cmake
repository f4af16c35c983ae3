# engine.dll for 32-bit Windows and its test tier (./run.sh win, test-win).
# Included by the top CMakeLists.txt after the platform layer and the engine
# core; the Linux programs (the device service, the host, the phone
# simulator), the packages and the Linux tests are not built here.

# The library's resources (RCDATA 101, the idle animation) come from the
# platform layer's resource script, compiled into each module that looks them
# up: a resource object in a static library would never be pulled in.
file(GLOB ZELVO_WIN_RESOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/windows/*.rc)

add_library(engine SHARED src/api/Exports.cpp src/preview/PreviewExports.cpp
            src/api/engine.def ${ZELVO_WIN_RESOURCES})
# build-win/engine.dll, without the "lib" prefix: hosts load it by name and
# find the exports with GetProcAddress.
set_target_properties(engine PROPERTIES PREFIX "" OUTPUT_NAME engine
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  LINK_DEPENDS ${CMAKE_SOURCE_DIR}/src/api/engine.def)
# All of the engine (with the platform layer's usbmuxd client), and all of
# libplist, whose public functions the library exports (src/api/engine.def
# lists every export).
target_link_libraries(engine PRIVATE
  -Wl,--whole-archive engine_core zelvo_platform -L${ZELVO_WIN_DEPS}/lib
  -lplist-2.0 -Wl,--no-whole-archive engine_core zelvo_platform)

# Every Windows program a test starts, and test discovery, run under Wine in
# the build's own Wine prefix (tests/windows/wine-run.sh), whose wineserver
# stays for 30 s between programs.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/windows/wine-run.sh --keep 30
    ${CMAKE_BINARY_DIR}/wine)
enable_testing()
add_subdirectory(tests/windows)
