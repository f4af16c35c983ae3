#!/usr/bin/env bash
# Cross-builds the libraries engine.dll links for 32-bit Windows (mingw-w64,
# i686, posix threads), static, from Debian's source packages, into one
# prefix with include/, lib/ and lib/pkgconfig/:
#   tools/win/build-deps.sh PREFIX
# Sources are fetched into PREFIX/src (apt-get source, needs deb-src entries)
# and built in PREFIX/build. Each library is built once: PREFIX/stamps/<name>
# holds the source folder it was built from, and a later run skips it. Remove
# the prefix to start again.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$(mkdir -p "$1" && cd "$1" && pwd)
src=$prefix/src
work=$prefix/build
stamps=$prefix/stamps
jobs=${ZELVO_JOBS:-4}
host=i686-w64-mingw32
mkdir -p "$src" "$work" "$stamps"

# Only this prefix's libraries are seen: no .pc file of the build machine.
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
export PKG_CONFIG_PATH=
unset PKG_CONFIG_SYSROOT_DIR
autotools_env=(CC="$host-gcc-posix" CXX="$host-g++-posix" AR="$host-ar" RANLIB="$host-ranlib"
  STRIP="$host-strip" CFLAGS="-O2" CXXFLAGS="-O2")

log() { echo "win deps: $*" >&2; }

# The source folder of Debian's source package $1, fetched once.
fetch() {
  local pkg=$1 dir
  dir=$(cat "$src/$pkg.dir" 2>/dev/null || true)
  if [ -z "$dir" ] || [ ! -d "$src/$dir" ]; then
    log "fetching the source of $pkg"
    local before after
    before=$(ls "$src")
    (cd "$src" && apt-get source -qq "$pkg" >"$src/$pkg.log" 2>&1) || return 1
    after=$(ls "$src")
    dir=$(comm -13 <(echo "$before") <(echo "$after") | while read -r d; do
      [ -d "$src/$d" ] && echo "$d"
    done | head -1)
    [ -n "$dir" ] || return 1
    echo "$dir" >"$src/$pkg.dir"
  fi
  echo "$src/$dir"
}

built() { [ "$(cat "$stamps/$1" 2>/dev/null)" = "$2" ]; }
done_with() { echo "$2" >"$stamps/$1"; }

# FFmpeg with what the engine uses: the H.264 decoder and parser,
# libavcodec, libavutil, libswscale.
build_ffmpeg() {
  local dir
  dir=$(fetch ffmpeg)
  built ffmpeg "$dir" && return 0
  log "building FFmpeg"
  rm -rf "$work/ffmpeg" && mkdir -p "$work/ffmpeg"
  (
    cd "$work/ffmpeg"
    "$dir/configure" --prefix="$prefix" --arch=x86 --target-os=mingw32 --enable-cross-compile \
      --cross-prefix="$host-" --cc="$host-gcc-posix" --cxx="$host-g++-posix" \
      --pkg-config=pkg-config --x86asmexe=nasm \
      --enable-static --disable-shared --disable-programs --disable-doc --disable-debug \
      --disable-autodetect --enable-w32threads \
      --disable-everything --enable-decoder=h264 --enable-parser=h264 \
      --disable-avdevice --disable-avformat --disable-avfilter --disable-swresample \
      --disable-postproc --disable-network >configure.log 2>&1 ||
      { tail -30 configure.log >&2; exit 1; }
    make -j"${ZELVO_FFMPEG_JOBS:-$jobs}" >make.log 2>&1 || { tail -30 make.log >&2; exit 1; }
    make install >>make.log 2>&1
  )
  done_with ffmpeg "$dir"
}

build_opus() {
  local dir
  dir=$(fetch opus)
  built opus "$dir" && return 0
  log "building libopus"
  rm -rf "$work/opus" && mkdir -p "$work/opus"
  (
    cd "$work/opus"
    # The stack protector that configure turns on needs libssp on mingw.
    "$dir/configure" --host=$host --prefix="$prefix" --enable-static --disable-shared \
      --disable-doc --disable-extra-programs "${autotools_env[@]}" LIBS=-lssp \
      >configure.log 2>&1 || { tail -30 configure.log >&2; exit 1; }
    make -j"$jobs" >make.log 2>&1 || { tail -30 make.log >&2; exit 1; }
    make install >>make.log 2>&1
  )
  done_with opus "$dir"
}

build_googletest() {
  local dir
  dir=$(fetch googletest)
  built googletest "$dir" && return 0
  log "building GoogleTest"
  rm -rf "$work/googletest"
  cmake -S "$dir" -B "$work/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=ON \
    >"$work/googletest.log" 2>&1 || { tail -30 "$work/googletest.log" >&2; return 1; }
  cmake --build "$work/googletest" -j"$jobs" >>"$work/googletest.log" 2>&1 ||
    { tail -30 "$work/googletest.log" >&2; return 1; }
  cmake --install "$work/googletest" >>"$work/googletest.log" 2>&1
  done_with googletest "$dir"
}

# An autotools library from a source tree without configure (libplist):
# autoreconf once, then only the library and its headers.
build_autoreconf_library() {  # name dir configure-options...
  local name=$1 dir=$2
  shift 2
  [ -x "$dir/configure" ] || (cd "$dir" && autoreconf -fi >"$work/$name-autoreconf.log" 2>&1) ||
    { tail -30 "$work/$name-autoreconf.log" >&2; return 1; }
  rm -rf "${work:?}/$name" && mkdir -p "$work/$name"
  (
    cd "$work/$name"
    "$dir/configure" --host=$host --prefix="$prefix" --enable-static --disable-shared \
      "${autotools_env[@]}" "$@" >configure.log 2>&1 || { tail -30 configure.log >&2; exit 1; }
    for sub in common libcnary src include; do
      [ -d "$sub" ] || continue
      make -C "$sub" -j"$jobs" >>make.log 2>&1 || { tail -30 make.log >&2; exit 1; }
    done
    for sub in src include; do
      make -C "$sub" install >>make.log 2>&1 || { tail -30 make.log >&2; exit 1; }
    done
  )
}

build_libplist() {
  local dir
  dir=$(fetch libplist)
  built libplist "$dir" && return 0
  log "building libplist"
  # Statically linked, its DllMain would be engine.dll's: see the patch.
  if [ ! -e "$dir/.zelvo-static-windows" ]; then
    patch -d "$dir" -p1 -s <"$ROOT/third_party/libplist-2.2.0-static-windows.patch"
    touch "$dir/.zelvo-static-windows"
  fi
  build_autoreconf_library libplist "$dir" --without-cython
  done_with libplist "$dir"
}

build_ffmpeg
build_opus
build_googletest
build_libplist
