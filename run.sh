#!/usr/bin/env bash
# Set-up, build and the two jobs of this repository:
#   ./run.sh test    install what is missing, build, run every test
#   ./run.sh demo    install what is missing, build, run the main job
# Other commands: build, test-plain (the suite without sanitizers, in build/),
# tsan (the suite under ThreadSanitizer, in build-tsan/), bench [NAME [ARGS...]], format,
# package (the Debian packages, from build/, into out/packages/),
# fuzz [SECONDS] (every fuzz harness for that long, in build-fuzz/).
# test-v4l2 (the v4l2loopback output against the real module, in a VM).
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
  iproute2 util-linux python3
  libpipewire-0.3-dev pipewire pipewire-bin pipewire-pulse wireplumber
  gstreamer1.0-pipewire gstreamer1.0-tools pulseaudio-utils
  gstreamer1.0-plugins-base gstreamer1.0-plugins-bad gstreamer1.0-libav ffmpeg
  dpkg-dev binutils file lintian systemd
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

# ZELVO_JOBS caps parallel compiles and tests (several checkouts building at once).
jobs() { echo "${ZELVO_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$(jobs)"
}

run_tests() {  # run_tests DIR
  local dir=$1
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
    ctest --test-dir "$dir" --output-on-failure -j "$(($(jobs) * 2))" --timeout 300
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
  cmake --build "$dir" -j "$(jobs)" --target engine zelvo-devices zelvo-host zelvo-phone \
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
    build "$ROOT/build"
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
    exec "$ROOT/tests/v4l2/vm-check.sh" "$ROOT/build"
    ;;
  format)
    git ls-files '*.cpp' '*.h' | xargs clang-format -i
    ;;
  *)
    echo "usage: ./run.sh test|demo|build|test-plain|tsan|bench [NAME]|format|package|fuzz [SECONDS]|test-v4l2" >&2
    exit 2
    ;;
esac
