# Cross build for 32-bit Windows: mingw-w64 for i686 with the posix thread
# model (std::thread and std::mutex need it). Used for the engine (build-win/)
# and for the libraries it links (tools/win/build-deps.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZELVO_WIN_HOST i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ZELVO_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELVO_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELVO_WIN_HOST}-windres)
set(CMAKE_OBJDUMP ${ZELVO_WIN_HOST}-objdump)
set(CMAKE_OBJCOPY ${ZELVO_WIN_HOST}-objcopy)
set(CMAKE_DLLTOOL ${ZELVO_WIN_HOST}-dlltool)

# Libraries and headers come from the toolchain and the libraries' prefix
# only, never from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${ZELVO_WIN_HOST})
if(DEFINED ZELVO_WIN_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ZELVO_WIN_DEPS})
  set(ENV{PKG_CONFIG_LIBDIR} ${ZELVO_WIN_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
