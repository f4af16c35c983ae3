# The libraries of the Windows build, from the prefix that
# tools/win/build-deps.sh fills (ZELVO_WIN_DEPS, set by ./run.sh win). They are
# static: each imported target carries the static link line pkg-config gives
# (every library before those it needs, and their system libraries), under
# the same names as the Linux build's targets.
if(NOT DEFINED ZELVO_WIN_DEPS OR NOT EXISTS ${ZELVO_WIN_DEPS}/lib/pkgconfig)
  message(FATAL_ERROR "ZELVO_WIN_DEPS must name the prefix tools/win/build-deps.sh built")
endif()

function(zelvo_static_package name)
  pkg_check_modules(${name} REQUIRED ${ARGN})
  add_library(PkgConfig::${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${name}_STATIC_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${name}_STATIC_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${${name}_STATIC_LDFLAGS}")
endfunction()

zelvo_static_package(FFMPEG libswscale libavcodec libavutil)
zelvo_static_package(OPUS opus)
# libopus is built with the stack protector, whose checks are in libssp.
set_property(TARGET PkgConfig::OPUS APPEND PROPERTY INTERFACE_LINK_LIBRARIES ssp)
zelvo_static_package(PLIST libplist-2.0)
# usbmuxd's client is the platform layer's own (src/platform/windows/
# UsbmuxdClient.cpp), on libplist: the target stands for its header, whose
# folder comes before the prefix's include/ on the include path.
add_library(PkgConfig::USBMUXD INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::USBMUXD PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/src/platform/windows/include
  INTERFACE_LINK_LIBRARIES PkgConfig::PLIST)

# The system libraries the Windows platform layer calls.
set(ZELVO_WIN_SYSTEM_LIBS ws2_32 iphlpapi ole32 oleaut32 strmiids uuid gdi32 user32 advapi32
    shell32 d3d9 dxguid setupapi)

# Programs and the library need nothing but system DLLs: the C and C++
# runtimes and winpthread go in statically.
add_link_options(-static -static-libgcc -static-libstdc++)
