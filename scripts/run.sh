#!/usr/bin/env bash
# Builds the client and starts it; arguments go to the client.
#
#   scripts/run.sh              the demo: the client against the project's own
#                               doubles of the service on loopback (scripts/demo.sh)
#   scripts/run.sh --product    the client for the real service
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

target=kimur-zelt-demo
if [ "${1:-}" = "--product" ]; then
  target=kimur-zelt
  shift
fi

bash scripts/setup.sh
mkdir -p build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release > build/release.configure.log 2>&1 || { cat build/release.configure.log; exit 1; }
cmake --build build/release -j "$(nproc)" --target "$target"

if [ "$target" = kimur-zelt-demo ]; then
  exec bash scripts/demo.sh --build build/release "$@"
fi
export GDK_BACKEND=x11
if [ -z "${DISPLAY:-}" ]; then
  echo "нет дисплея: запускаем в Xvfb" >&2
  exec xvfb-run -a build/release/kimur-zelt "$@"
fi
exec build/release/kimur-zelt "$@"
