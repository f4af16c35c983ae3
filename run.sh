#!/usr/bin/env bash
# Set-up, build and the two jobs of this repository:
#   ./run.sh test    install what is missing, build, run every test
#   ./run.sh demo    install what is missing, build, run the main job
# Other commands: build, test-plain (the suite without sanitizers, in build/),
# tsan (the suite under ThreadSanitizer, in build-tsan/), bench, format,
# package (the Debian packages, from build/, into out/packages/).
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libfreetype-dev libfontconfig-dev fonts-dejavu-core
  nlohmann-json3-dev
  libavcodec-dev libavutil-dev libswscale-dev libopus-dev libx264-dev
  libusbmuxd-dev libplist-dev libudev-dev
  libavahi-client-dev libavahi-compat-libdnssd-dev avahi-daemon avahi-utils dbus
  iproute2 util-linux python3
  dpkg-dev binutils file lintian systemd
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
    install_packages
    build "$ROOT/build"
    # Engines discover phones on every interface they see: run them in a
    # private network so that nothing they send leaves the machine.
    for b in "$ROOT"/build/bin/bench_*; do
      [ -x "$b" ] && "$ROOT/tests/netns/netns-run.sh" -- "$b"
    done
    ;;
  format)
    git ls-files '*.cpp' '*.h' | xargs clang-format -i
    ;;
  *)
    echo "usage: ./run.sh test|demo|build|test-plain|tsan|bench|format|package" >&2
    exit 2
    ;;
esac
