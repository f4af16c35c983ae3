# The installed layout (cmake --install): programs in bin/, the engine as
# libzelvo-engine.so.<major> with its SONAME, the header, a pkg-config file, a
# CMake package and the systemd user units. Components: "runtime" (the
# programs, units and documents a user needs), "lib" (the shared library) and
# "dev" (what a program building against the engine needs);
# cmake/Packaging.cmake turns them into the three Debian packages.
include(GNUInstallDirs)
# The documentation folder is named after the package, not the CMake project.
set(ZELVO_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/zelvo-webcam)
set(ZELVO_FULL_DOCDIR ${CMAKE_INSTALL_PREFIX}/${ZELVO_DOCDIR})
include(CMakePackageConfigHelpers)

# In the build tree the library stays reachable as build/lib/libengine.so:
# hosts, tests and scripts load it by that path. libengine.so is too generic
# a name for the system's library folder, so the file itself carries the
# installed name and the build tree adds the old name as a link.
set_target_properties(engine PROPERTIES
  OUTPUT_NAME zelvo-engine
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME engine)
target_include_directories(engine INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
add_custom_command(TARGET engine POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_SONAME_FILE_NAME:engine>
          ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/libengine.so
  BYPRODUCTS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/libengine.so
  VERBATIM)

# zelvo-host finds the installed library beside its own folder by this
# relative path (the build tree's ../lib/libengine.so comes second).
file(RELATIVE_PATH ZELVO_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
if(TARGET zelvo-host)
  target_compile_definitions(zelvo-host PRIVATE
    ZELVO_INSTALLED_LIBRARY="${ZELVO_BIN_TO_LIB}/$<TARGET_SONAME_FILE_NAME:engine>")
endif()

set(ZELVO_PROGRAMS "")
foreach(program zelvo-devices zelvo-host zelvo-phone)
  if(TARGET ${program})
    list(APPEND ZELVO_PROGRAMS ${program})
  endif()
endforeach()
install(TARGETS ${ZELVO_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS engine EXPORT ZelvoEngineTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
install(FILES ${CMAKE_SOURCE_DIR}/include/zelvo/engine.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelvo COMPONENT dev)

# pkg-config: zelvo-engine.pc.
configure_file(${CMAKE_SOURCE_DIR}/packaging/zelvo-engine.pc.in
  ${CMAKE_BINARY_DIR}/packaging/zelvo-engine.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/zelvo-engine.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# CMake package: find_package(ZelvoEngine 1.0) gives ZelvoEngine::engine.
# Only the same major version is compatible: the major number is the SONAME's.
set(ZELVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ZelvoEngine)
install(EXPORT ZelvoEngineTargets NAMESPACE ZelvoEngine::
  DESTINATION ${ZELVO_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/packaging/cmake/ZelvoEngineConfig.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/ZelvoEngineConfig.cmake INSTALL_DESTINATION ${ZELVO_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/ZelvoEngineConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/ZelvoEngineConfig.cmake
  ${CMAKE_BINARY_DIR}/packaging/ZelvoEngineConfigVersion.cmake
  DESTINATION ${ZELVO_CMAKE_DIR} COMPONENT dev)

# systemd user units: lib/systemd/user under the prefix (the folder systemd's
# user manager reads for /usr and for /usr/local).
foreach(unit zelvo-devices.service zelvo-webcam.service)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/systemd/${unit}.in
    ${CMAKE_BINARY_DIR}/packaging/systemd/${unit} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/systemd/${unit}
    DESTINATION lib/systemd/user COMPONENT runtime)
endforeach()

# Bus activation of the service: share/dbus-1/services under the prefix
# (the session bus reads it for /usr and /usr/local).
configure_file(${CMAKE_SOURCE_DIR}/packaging/dbus/org.zelvo.Webcam1.service.in
  ${CMAKE_BINARY_DIR}/packaging/dbus/org.zelvo.Webcam1.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/dbus/org.zelvo.Webcam1.service
  DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/services COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/tools/host/org.zelvo.Webcam1.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/interfaces COMPONENT runtime)

# Kernel module settings for the v4l2loopback output of the device service
# (the module's options, and loading it at boot).
include(${CMAKE_SOURCE_DIR}/packaging/v4l2loopback.cmake)
