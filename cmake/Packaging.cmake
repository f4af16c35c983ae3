# Debian packages with CPack (./run.sh package):
#   zelvo-webcam         the programs, the user units, the manual pages and the
#                        user guide (component runtime)
#   libzelvo-engine1     the shared library, named after its SONAME as Debian
#                        policy 8.1 asks (component lib)
#   libzelvo-engine-dev  the header, pkg-config file, CMake package and the
#                        unversioned library link (component dev)
# Depends: come from dpkg-shlibdeps; the library's shlibs and symbols files
# make packages built against it depend on it.
set(ZELVO_DOC_RUNTIME ${ZELVO_DOCDIR})
set(ZELVO_DOC_LIB ${CMAKE_INSTALL_DATAROOTDIR}/doc/libzelvo-engine1)
set(ZELVO_DOC_DEV ${CMAKE_INSTALL_DATAROOTDIR}/doc/libzelvo-engine-dev)

# Every package carries the copyright file and a changelog in its doc folder.
string(TIMESTAMP ZELVO_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(package zelvo-webcam libzelvo-engine1 libzelvo-engine-dev)
  set(ZELVO_PACKAGE ${package})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in
    ${CMAKE_BINARY_DIR}/packaging/${package}/changelog @ONLY)
  # gzip -9n: no name or time stamp inside, as Debian policy asks.
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/${package}/changelog.gz
    COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/packaging/${package}/changelog
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/${package}/changelog VERBATIM)
  list(APPEND ZELVO_PACKAGE_FILES ${CMAKE_BINARY_DIR}/packaging/${package}/changelog.gz)
endforeach()
# Manual pages, compressed the same way.
foreach(program zelvo-devices zelvo-host zelvo-phone zelvo-webcam)
  set(page ${CMAKE_BINARY_DIR}/packaging/man/${program}.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/man
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/man/${program}.1 ${page}
    COMMAND gzip -9nf ${page}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/${program}.1 VERBATIM)
  list(APPEND ZELVO_PACKAGE_FILES ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endforeach()
add_custom_target(zelvo_package_files ALL DEPENDS ${ZELVO_PACKAGE_FILES})

install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
  ${CMAKE_BINARY_DIR}/packaging/zelvo-webcam/changelog.gz
  ${CMAKE_SOURCE_DIR}/packaging/doc/user-guide.md
  DESTINATION ${ZELVO_DOC_RUNTIME} COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
  ${CMAKE_BINARY_DIR}/packaging/libzelvo-engine1/changelog.gz
  DESTINATION ${ZELVO_DOC_LIB} COMPONENT lib)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
  ${CMAKE_BINARY_DIR}/packaging/libzelvo-engine-dev/changelog.gz
  DESTINATION ${ZELVO_DOC_DEV} COMPONENT dev)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelvo-webcam)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zelvo")
set(CPACK_PACKAGE_CONTACT "Zelvo maintainers <maintainers@zelvo.example>")
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it in front of both
# packages' descriptions; each description's first line is its synopsis.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_SOURCE_DIR}/out/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime lib dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://zelvo.example/webcam")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME zelvo-webcam)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# zelvo-host loads the library with dlopen, so dpkg-shlibdeps cannot see it.
# The app's window needs a Qt platform plugin (X11; Wayland's comes with qt6-wayland).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libzelvo-engine1 (= ${PROJECT_VERSION}), qt6-qpa-plugins")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "pipewire, avahi-daemon")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "adb, usbmuxd, v4l2loopback-dkms, xdg-desktop-portal")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "use a phone as webcam and microphone
Turns a phone running the Zelvo camera app into the webcam Zelvo Webcam and
the microphone Zelvo Webcam Audio of this computer. It finds the phone on the
local network (DNS-SD and multicast announcements) or on USB (adb, usbmuxd),
receives its H.264 video and Opus sound and feeds them to virtual devices.
The package holds the desktop app Zelvo Webcam (zelvo-webcam: window and
tray icon), the device service zelvo-devices, the headless host zelvo-host,
the phone simulator zelvo-phone and the systemd user units
zelvo-devices.service and zelvo-webcam.service.")

# The symbols file names each export with the version it came in (add new
# exports with the version that brings them); CPack copies control files by
# their name, so it is copied to a file named "symbols".
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/symbols
  ${CMAKE_BINARY_DIR}/packaging/libzelvo-engine1/control/symbols COPYONLY)
set(CPACK_DEBIAN_LIB_PACKAGE_NAME libzelvo-engine1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_SHLIBDEPS ON)
# Not a library: the idle screen's text needs a font fontconfig can find.
set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "fonts-dejavu-core | fonts-freefont-ttf")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The library's ldconfig run comes from the trigger (Debian policy 8.1.1).
# CPack also writes postinst and postrm scripts that call ldconfig, which is
# redundant but harmless (lintian: maintscript-calls-ldconfig); scripts of
# our own that do nothing instead would be worse (maintainer-script-empty).
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/debian/triggers
  ${CMAKE_BINARY_DIR}/packaging/libzelvo-engine1/control/symbols)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_LIB_DESCRIPTION
  "Zelvo webcam engine library
The engine behind the Zelvo webcam: it finds phones running the Zelvo camera
app on the local network or on USB, receives their H.264 video and Opus
sound, decodes them and feeds the virtual cameras and microphones of the
Zelvo device service. Its C interface is zelvo/engine.h (in
libzelvo-engine-dev).")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzelvo-engine-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE_INDEPENDENT OFF)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libzelvo-engine1 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "development files of the Zelvo webcam engine
The C header zelvo/engine.h, the pkg-config file zelvo-engine.pc, the CMake
package ZelvoEngine (imported target ZelvoEngine::engine) and the link
libzelvo-engine.so, for programs that drive the Zelvo webcam engine.")

include(CPack)
