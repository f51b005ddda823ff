#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, the sanitizer
# build (address and undefined behaviour), the page tests and the fuzz targets.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh --pages
mkdir -p build
jobs=$(nproc)

# No test may reach a host outside this machine: every remote party is a
# double on loopback. Where the machine allows it (as root), the tests run in
# a network namespace of their own that has loopback addresses only and no
# route anywhere else, so that a test that tries to leave fails instead of
# leaving; elsewhere they run as they are. WebRTC's ICE (libnice, aioice,
# Chromium) never gathers candidates on the loopback interface itself, so a
# second loopback address, 127.0.0.2, sits on a virtual device of its own
# (ifb) for the media of the calls and the screen sharing.
namespace_setup='ip link set lo up && ip link add zelt-ice type ifb && ip link set zelt-ice addrgenmode none &&
  ip addr add 127.0.0.2/32 dev zelt-ice && ip link set zelt-ice up'
offline=()
if unshare -n -- sh -c "$namespace_setup" 2>/dev/null; then
  offline=(unshare -n -- sh -c "$namespace_setup"' && exec "$@"' offline)
else
  echo "== no network namespace here: the tests run in the machine's own network"
fi

# No test may reach a user's desktop services: each run gets its own X
# display (Xvfb) and session bus, and no PulseAudio server of the user.
run_isolated() {
  "${offline[@]}" dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$@"
}

# The normal and the sanitizer trees are unity builds: each compiler run takes
# a batch of eight sources, so the headers they share (Asio, Beast, JSON,
# GoogleTest) are parsed and their templates instantiated once a batch instead
# of once a file, which nearly halves the compile time. The fuzz tree is not:
# its targets link only the objects they use, and a batch would bring in the
# shell's references too.
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8)

# Configures a build tree: dev (the normal build) or asan (the sanitizer build).
configure() {
  local config=$1 dir="build/$1" extra
  # The normal build is optimised lightly and without debug information: the
  # tests need no more, and a machine with two cores builds it in far less
  # time than at -O2 -g.
  extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG"
         "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG")
  # The sanitizer build keeps line tables only: its reports name functions,
  # files and lines, and full debug information would nearly double its
  # compile time.
  [ "$config" = asan ] && extra=(-DZELT_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1"
                                 "-DCMAKE_C_FLAGS_DEBUG=-g1")
  cmake -S . -B "$dir" -G Ninja "${extra[@]}" "${unity[@]}" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
}

# The next build runs in the background at the lowest priority while the
# tests of the one before run, on the processor time the tests leave idle
# while they wait on their doubles, browsers and timers.
start_background_build() {
  local log=$1
  shift
  nice -n 19 "$@" > "$log" 2>&1 &
  background_build=$!
}
finish_background_build() {
  local log=$1
  if ! wait "$background_build"; then
    cat "$log"
    exit 1
  fi
  tail -1 "$log"
}

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Recording keys made during tests stay in the test's own folder, never in a keyring.
export KIMUR_SE_STORE=file

# A test that fails is run once more; a second failure fails the run.
run_tests() {
  echo "== tests ($1)"
  run_isolated ctest --test-dir "build/$1" --output-on-failure -j "$jobs" --repeat until-pass:2 || status=1
}

fuzzing=false
if [ -d tests/fuzz ] && ls tests/fuzz/*.cpp >/dev/null 2>&1; then fuzzing=true; fi

status=0
configure dev
cmake --build build/dev -j "$jobs"
configure asan
start_background_build build/asan.build.log cmake --build build/asan -j "$jobs"
run_tests dev
finish_background_build build/asan.build.log
if $fuzzing; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DZELT_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only > build/fuzz.configure.log 2>&1 || { cat build/fuzz.configure.log; exit 1; }
  start_background_build build/fuzz.build.log cmake --build build/fuzz -j "$jobs" --target fuzz_targets
fi
run_tests asan

if [ -f pages/package.json ]; then
  echo "== page tests"
  (cd pages && "${offline[@]}" node --test) || status=1
fi

if $fuzzing; then
  echo "== fuzz targets"
  finish_background_build build/fuzz.build.log
  # Each target runs on one core; as many run at once as there are cores.
  fuzz_one() {
    local target=$1 length=()
    # Targets that read JSON get inputs long enough to nest thousands of
    # levels deep (a 40 KB frame); the default of 4 KB cannot reach that.
    case "$(basename "$target")" in
      fuzz_json_input|fuzz_media_texts|fuzz_room_link|fuzz_signalling|fuzz_zelt_api) length=(-max_len=65536) ;;
    esac
    "$target" -max_total_time=20 -rss_limit_mb=2048 "${length[@]}" > "$target.log" 2>&1 && return 0
    echo "fuzz failure: $target"
    tail -40 "$target.log"
    return 1
  }
  running=0
  for target in build/fuzz/tests/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    if [ "$running" -ge "$jobs" ]; then
      wait -n || status=1
      running=$((running - 1))
    fi
    fuzz_one "$target" &
    running=$((running + 1))
  done
  while [ "$running" -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
  done
fi

exit $status
