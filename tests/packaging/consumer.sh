#!/usr/bin/env bash
# A program outside this project builds against the unpacked packages, once
# with pkg-config and once with a CMake project's find_package(ZelvoEngine),
# and runs against the installed library. A request for a later major
# version (2.0), or an earlier one (0.9), is refused.
#   consumer.sh PACKAGE_DIR
. "$(dirname "$0")/common.sh"
HERE=$(cd "$(dirname "$0")" && pwd)
cd "$WORK"
# The engine's USB listeners start with engine 0: an adb of our own that knows
# no device; usbmuxd is out of reach in the private /run of tests/netns.
mkdir -p bin runtime config
printf '#!/bin/sh\n[ "$1" = devices ] && echo "List of devices attached"\nexit 0\n' >bin/adb
chmod +x bin/adb runtime
chmod 0700 runtime
export PATH="$WORK/bin:$PATH" XDG_RUNTIME_DIR=$WORK/runtime XDG_CONFIG_HOME=$WORK/config
LIBRARY_PATH_RUN=$LIBDIR

run_consumer() {  # run_consumer PROGRAM HOW
  # The program finds the library by its SONAME in the unpacked library folder.
  readelf -d "$1" | grep -q "Shared library: \[libzelvo-engine.so.1\]" ||
    fail "$2: the program does not link libzelvo-engine.so.1"
  out=$(LD_LIBRARY_PATH=$LIBRARY_PATH_RUN "$1") || fail "$2: the program failed: $out"
  [ "$out" = "engine ok" ] || fail "$2: the program printed: $out"
  echo "ok: $2"
}

# pkg-config, with the unpacked root as its system root.
export PKG_CONFIG_SYSROOT_DIR=$ROOT PKG_CONFIG_LIBDIR=$LIBDIR/pkgconfig
[ "$(pkg-config --modversion zelvo-engine)" = "$(dpkg-deb -f "$DEV_DEB" Version)" ] ||
  fail "pkg-config gives version $(pkg-config --modversion zelvo-engine)"
# shellcheck disable=SC2046
cc -Wall -Werror -o consumer-pkg-config "$HERE/consumer.c" $(pkg-config --cflags --libs zelvo-engine)
run_consumer ./consumer-pkg-config "pkg-config --cflags --libs zelvo-engine"
unset PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_LIBDIR

# CMake: find_package with the unpacked /usr as a prefix to search.
cmake_project() {  # cmake_project FOLDER VERSION
  mkdir -p "$1"
  cat >"$1/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(ZelvoEngine $2 REQUIRED)
add_executable(consumer $HERE/consumer.c)
target_link_libraries(consumer PRIVATE ZelvoEngine::engine)
CMAKE
  cmake -S "$1" -B "$1/build" -G Ninja -DCMAKE_PREFIX_PATH="$ROOT/usr" >"$1/configure.txt" 2>&1
}
for version in 1.0 1; do
  cmake_project "cmake-$version" "$version" || { cat "cmake-$version/configure.txt"; fail "find_package(ZelvoEngine $version) failed"; }
  cmake --build "cmake-$version/build" >"cmake-$version/build.txt" 2>&1 || { cat "cmake-$version/build.txt"; fail "the CMake consumer did not build"; }
  run_consumer "cmake-$version/build/consumer" "find_package(ZelvoEngine $version)"
done
# The imported target names the installed header folder and library.
grep -q "$ROOT/usr/include" cmake-1.0/build/build.ninja || fail "the imported target does not carry the header folder"
for version in 2.0 0.9; do
  if cmake_project "cmake-$version" "$version"; then
    fail "find_package(ZelvoEngine $version) accepted the installed $(dpkg-deb -f "$DEV_DEB" Version)"
  fi
  grep -q "compatible with requested version \"$version\"" "cmake-$version/configure.txt" &&
    grep -q "version: $(dpkg-deb -f "$DEV_DEB" Version)" "cmake-$version/configure.txt" ||
    { cat "cmake-$version/configure.txt"; fail "find_package(ZelvoEngine $version) failed for another reason"; }
  echo "ok: find_package(ZelvoEngine $version) refused"
done
