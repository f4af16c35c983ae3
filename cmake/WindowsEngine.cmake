# engine.dll for 32-bit Windows and its test tier (./run.sh win, test-win).
# Included by the top CMakeLists.txt after the platform layer and the engine
# core; the Linux programs (the device service, the host, the phone
# simulator), the packages and the Linux tests are not built here.

# The library's resources (RCDATA 101, the idle animation) come from the
# platform layer's resource script, compiled into each module that looks them
# up: a resource object in a static library would never be pulled in.
file(GLOB ZELVO_WIN_RESOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/windows/*.rc)

# The version resource, from the project's version.
configure_file(${CMAKE_SOURCE_DIR}/cmake/engine-version.rc.in ${CMAKE_BINARY_DIR}/engine-version.rc
               @ONLY)
add_library(engine SHARED src/api/Exports.cpp src/preview/PreviewExports.cpp
            src/api/engine.def ${ZELVO_WIN_RESOURCES} ${CMAKE_BINARY_DIR}/engine-version.rc)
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
# Loaded at a randomised address, its data never executable (a 32-bit image
# has no high-entropy address space to ask for).
target_link_options(engine PRIVATE -Wl,--dynamicbase -Wl,--nxcompat)

# What a host links and ships, made after each link:
# - the import libraries, libengine.dll.a (mingw-w64) and engine.lib (the
#   same import library under the name MSVC's linker looks for), made by
#   dlltool from the export table with each stdcall export bound to the
#   symbol its declaration in engine.h makes (SetSize@8 imports _SetSize@8);
#   the one the linker writes would bind _SetSize@8 to __SetSize@8, which no
#   caller references;
# - engine.dll stripped, its debug information beside it in
#   engine.dll.debug, which debuggers find through the DLL's debug link.
set(ZELVO_IMPORT_DEF ${CMAKE_BINARY_DIR}/engine-import.def)
add_custom_command(TARGET engine POST_BUILD
  COMMAND sed -E "s/^([[:space:]]*)_([A-Za-z0-9_]+@[0-9]+) = [A-Za-z0-9_]+@[0-9]+/\\1\\2 == _\\2/"
          ${CMAKE_SOURCE_DIR}/src/api/engine.def > ${ZELVO_IMPORT_DEF}
  COMMAND ${CMAKE_DLLTOOL} -d ${ZELVO_IMPORT_DEF} -D engine.dll -l ${CMAKE_BINARY_DIR}/libengine.dll.a
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/libengine.dll.a ${CMAKE_BINARY_DIR}/engine.lib
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:engine> $<TARGET_FILE:engine>.debug
  COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=engine.dll.debug $<TARGET_FILE:engine>
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  BYPRODUCTS ${ZELVO_IMPORT_DEF} ${CMAKE_BINARY_DIR}/engine.lib ${CMAKE_BINARY_DIR}/engine.dll.debug
  VERBATIM)

# Every Windows program a test starts, and test discovery, run under Wine in
# the build's own Wine prefix (tests/windows/wine-run.sh), whose wineserver
# stays for 30 s between programs.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/windows/wine-run.sh --keep 30
    ${CMAKE_BINARY_DIR}/wine)
enable_testing()
add_subdirectory(tests/windows)
