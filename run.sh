#!/usr/bin/env bash
# Set-up, build and the two jobs of this repository:
#   ./run.sh test    install what is missing, build, run every test
#   ./run.sh demo    install what is missing, build, run the main job
# Other commands: build, test-plain (the suite without sanitizers, in build/),
# tsan (the suite under ThreadSanitizer, in build-tsan/), bench [NAME [ARGS...]], format,
# package (the Debian packages, from build/, into out/packages/),
# fuzz [SECONDS] (every fuzz harness for that long, in build-fuzz/).
# test-v4l2 (the v4l2loopback output against the real module, in a VM),
# win (engine.dll for 32-bit Windows, in build-win/), test-win (its tests
# under Wine).
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libfreetype-dev libfontconfig-dev fonts-dejavu-core
  nlohmann-json3-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libopus-dev libx264-dev
  libusbmuxd-dev libplist-dev libudev-dev
  libavahi-client-dev libavahi-compat-libdnssd-dev avahi-daemon avahi-utils dbus
  libsystemd-dev dbus-daemon libglib2.0-bin xdg-desktop-portal
  iproute2 util-linux python3
  libpipewire-0.3-dev pipewire pipewire-bin pipewire-pulse wireplumber
  gstreamer1.0-pipewire gstreamer1.0-tools pulseaudio-utils
  gstreamer1.0-plugins-base gstreamer1.0-plugins-bad gstreamer1.0-libav ffmpeg
  dpkg-dev binutils file lintian systemd
  qt6-base-dev qt6-qpa-plugins desktop-file-utils appstream
  clang-14 libclang-rt-14-dev
)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
}

# The Windows build (./run.sh win, test-win): the mingw-w64 cross compiler for
# 32-bit Windows with posix threads, Wine (32-bit: the i386 architecture),
# nasm for FFmpeg's assembly, the tools that build the libraries from
# Debian's source packages, and Xvfb for the tests that open windows.
WIN_PACKAGES=(
  g++-mingw-w64-i686-posix mingw-w64-tools binutils-mingw-w64-i686
  wine wine32 nasm dpkg-dev autoconf automake libtool patch xvfb
)
# The preview tests draw with Wine's Direct3D 9 over Mesa's software OpenGL:
# the 32-bit OpenGL libraries and Mesa's drivers.
WIN_PACKAGES+=(libgl1:i386 libglx-mesa0:i386 libgl1-mesa-dri:i386)

# deb-src entries for the archives configured in deb822 form (apt-get source
# needs them), in a file of their own; nothing is changed when any exists.
add_deb_src() {
  local dir=/etc/apt/sources.list.d target
  target=$dir/zelvo-deb-src.sources
  if grep -rqsE '^[[:space:]]*(Types:.*deb-src|deb-src[[:space:]])' /etc/apt/sources.list "$dir"; then
    return 1
  fi
  local f
  for f in "$dir"/*.sources; do
    [ -e "$f" ] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
  done >"$target.tmp"
  if [ -s "$target.tmp" ]; then
    mv "$target.tmp" "$target"
  else
    rm -f "$target.tmp"
    echo "No deb822 archive entries in $dir: add deb-src entries by hand." >&2
    return 1
  fi
}

install_win_packages() {
  local sudo="" update=0 missing=()
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
    update=1
  fi
  if add_deb_src; then update=1; fi
  for p in "${WIN_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "$update" = 1 ] || [ ${#missing[@]} -gt 0 ]; then
    $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}"
}

# engine.dll and its test programs in build-win/, against the libraries
# cross-built into ZELVO_WIN_DEPS (default build-win/deps; built once).
build_win() {
  local deps=${ZELVO_WIN_DEPS:-$ROOT/build-win/deps}
  ZELVO_JOBS=$(jobs) "$ROOT/tools/win/build-deps.sh" "$deps"
  deps=$(cd "$deps" && pwd)
  cmake -S "$ROOT" -B "$ROOT/build-win" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake" -DZELVO_WIN_DEPS="$deps" >/dev/null
  cmake --build "$ROOT/build-win" -j "$(jobs)"
}

# ZELVO_JOBS caps parallel compiles and tests (several checkouts building at once).
jobs() { echo "${ZELVO_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$(jobs)"
}

# Only what the demo runs: the library and the three programs, not the
# whole test suite.
build_demo() {  # build_demo DIR
  local dir=$1
  cmake -S "$ROOT" -B "$dir" -G Ninja >/dev/null
  cmake --build "$dir" -j "$(jobs)" --target engine zelvo-devices zelvo-host zelvo-phone
}

# Runs the suite of DIR, then prints what it skipped, by reason
# (tests/skip-summary.py): a skip of the private-network or the PipeWire
# layer fails the run unless ZELVO_ALLOW_SKIP names it (netns, pipewire).
run_tests() {  # run_tests DIR
  local dir=$1 rc=0 junit=$1/ctest-junit.xml
  rm -f "$junit"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    ctest --test-dir "$dir" --output-on-failure -j "$(($(jobs) * 2))" --timeout 300 \
    --output-junit "$junit" || rc=$?
  if [ -f "$junit" ]; then
    python3 "$ROOT/tests/skip-summary.py" "$junit" || { [ "$rc" = 0 ] && rc=1; }
  else
    echo "ctest wrote no $junit: the skips are unknown." >&2
    [ "$rc" = 0 ] && rc=1
  fi
  return "$rc"
}

# The fuzz harnesses need clang with libFuzzer; the rest is built with g++.
fuzz_compiler() {
  local cxx
  for cxx in clang++-14 clang++; do
    if command -v "$cxx" >/dev/null; then
      echo "$cxx"
      return 0
    fi
  done
  return 1
}

build_fuzz() {  # the harnesses of tests/fuzz/, instrumented, in build-fuzz/
  local cxx
  cxx=$(fuzz_compiler) || return 1
  CC=${cxx/clang++/clang} CXX=$cxx build "$ROOT/build-fuzz" -DZELVO_FUZZ=ON
}

# Every harness for $1 seconds, at most four at once: new inputs go to
# build-fuzz/corpus/<name>/, crashes to build-fuzz/findings/<name>/, each
# run's output to build-fuzz/fuzz-<name>.log.
run_fuzzers() {
  local seconds=$1 parallel running=0 failed=0 name f out
  parallel=$(jobs)
  [ "$parallel" -gt 4 ] && parallel=4
  out="$ROOT/build-fuzz"
  for f in "$out"/bin/fuzz-*; do
    name=${f##*/fuzz-}
    mkdir -p "$out/corpus/$name" "$out/findings/$name"
    rm -f "$out/fuzz-$name.rc"
    local seeds=("$ROOT/tests/fuzz/$name-corpus")
    [ "$name" = gif ] && seeds+=("$ROOT/tests/data/gif" "$ROOT/assets")
    (
      rc=0
      "$f" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$out/findings/$name/" \
        "$out/corpus/$name" "${seeds[@]}" >"$out/fuzz-$name.log" 2>&1 || rc=$?
      echo "$rc" >"$out/fuzz-$name.rc"
    ) &
    running=$((running + 1))
    if [ "$running" -ge "$parallel" ]; then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait
  for f in "$out"/bin/fuzz-*; do
    name=${f##*/fuzz-}
    if [ "$(cat "$out/fuzz-$name.rc" 2>/dev/null)" = 0 ]; then
      echo "fuzz-$name: $(grep -E '^#[0-9]+' "$out/fuzz-$name.log" | tail -1)"
    else
      echo "fuzz-$name: FAILED, see build-fuzz/fuzz-$name.log and build-fuzz/findings/$name/" >&2
      failed=1
    fi
  done
  return $failed
}

# The Debian packages zelvo-webcam and libzelvo-engine-dev into out/packages/,
# from the plain build in build/ (installed under /usr); only what the
# packages hold is built for them.
package() {
  local dir=$ROOT/build
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
  cmake --build "$dir" -j "$(jobs)" --target engine zelvo-devices zelvo-host zelvo-phone zelvo-webcam \
    zelvo_package_files
  rm -rf "$ROOT/out/packages"
  (cd "$dir" && cpack -G DEB >/dev/null)
  ls "$ROOT"/out/packages/*.deb
}

cmd=${1:-test}
case "$cmd" in
  build)
    install_packages
    build "$ROOT/build"
    ;;
  test)
    # The whole suite, built with AddressSanitizer and UndefinedBehaviorSanitizer:
    # a memory fault or undefined behaviour anywhere fails the run.
    install_packages
    build "$ROOT/build-asan" -DZELVO_SANITIZE=ON -DZELVO_BENCH=OFF
    # The package tests of the suite check the packages made from the plain build.
    package
    run_tests "$ROOT/build-asan"
    # Each fuzz harness replays its seed corpus once (where clang is at hand).
    if fuzz_compiler >/dev/null; then
      build_fuzz
      run_tests "$ROOT/build-fuzz"
    else
      echo "No clang: the fuzz harnesses are not built." >&2
    fi
    ;;
  fuzz)
    install_packages
    build_fuzz
    run_fuzzers "${2:-60}"
    ;;
  package)
    install_packages
    package
    ;;
  test-plain)
    install_packages
    build "$ROOT/build"
    package
    run_tests "$ROOT/build"
    ;;
  tsan)
    install_packages
    build "$ROOT/build-tsan" -DZELVO_TSAN=ON -DZELVO_BENCH=OFF
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/tests/tsan.supp" \
      run_tests "$ROOT/build-tsan"
    ;;
  demo)
    install_packages
    build_demo "$ROOT/build"
    exec "$ROOT/tools/demo.sh" "$ROOT/build"
    ;;
  bench)
    # ./run.sh bench [NAME [ARGUMENTS...]]: every benchmark, or build/bin/bench_NAME
    # alone with its arguments (e.g. ./run.sh bench e2e --benchmark_filter=Four).
    install_packages
    build "$ROOT/build"
    # Engines discover phones on every interface they see: run them in a
    # private network so that nothing they send leaves the machine.
    if [ $# -ge 2 ]; then
      b="$ROOT/build/bin/bench_$2"
      [ -x "$b" ] || { echo "no benchmark $b" >&2; exit 2; }
      shift 2
      exec "$ROOT/tests/netns/netns-run.sh" -- "$b" "$@"
    fi
    for b in "$ROOT"/build/bin/bench_*; do
      [ -x "$b" ] && "$ROOT/tests/netns/netns-run.sh" -- "$b"
    done
    ;;
  test-v4l2)
    # Installs its own packages (a Debian kernel, DKMS, QEMU, FFmpeg, ...),
    # which the suite above does not need.
    install_packages
    cmake -S "$ROOT" -B "$ROOT/build" -G Ninja >/dev/null
    cmake --build "$ROOT/build" -j "$(jobs)" --target zelvo-devices v4l2_pattern
    exec "$ROOT/tests/service/outputs/v4l2loopback/vm-check.sh" "$ROOT/build"
    ;;
  win)
    install_packages
    install_win_packages
    build_win
    ;;
  test-win)
    # The Windows tier: the test programs under Wine (tests/windows/wine-run.sh).
    install_packages
    install_win_packages
    build_win
    # The end-to-end run links the Windows engine to the Linux phone simulator.
    cmake -S "$ROOT" -B "$ROOT/build" -G Ninja >/dev/null
    cmake --build "$ROOT/build" -j "$(jobs)" --target zelvo-phone
    rc=0
    ctest --test-dir "$ROOT/build-win" --output-on-failure -j "$(jobs)" --timeout 300 || rc=$?
    # The prefix's wineserver waits for more programs for a while: end it now.
    WINEPREFIX="$ROOT/build-win/wine" wineserver -k 2>/dev/null || true
    exit "$rc"
    ;;
  format)
    git ls-files '*.cpp' '*.h' | xargs clang-format -i
    ;;
  *)
    echo "usage: ./run.sh test|demo|build|test-plain|tsan|bench [NAME]|format|package|fuzz [SECONDS]|test-v4l2|win|test-win" >&2
    exit 2
    ;;
esac
