#!/usr/bin/env bash
# Starts the demo: the project's own doubles of the conferencing service, its
# sign-on and its media server on loopback (tests/doubles/demo_double.py),
# then the demo client built against them (kimur-zelt-demo). The doubles stop
# when the client exits, also on Ctrl-C or an error. It builds nothing:
# scripts/run.sh builds the demo client and then calls this script.
#
#   scripts/demo.sh [--build DIR] [client arguments…]
#
# DIR is the build tree holding the demo client (default build/release).
# Without a display the client runs in an Xvfb of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build="$root/build/release"
if [ "${1:-}" = "--build" ]; then
  build=$2
  shift 2
fi
conf="$build/demo/demo.conf"
if [ ! -f "$conf" ]; then
  echo "демо не собрано: нет $conf (его собирает scripts/run.sh)" >&2
  exit 1
fi
setting() { sed -n "s/^$1=//p" "$conf"; }
port=$(setting port)
client=$(setting client)
if [ ! -x "$client" ]; then
  echo "демо не собрано: нет $client (его собирает scripts/run.sh)" >&2
  exit 1
fi

# Everything the demo writes (the doubles' record, the client's data and its
# recording keys) lives in a folder of this run, removed at the end.
state=$(mktemp -d "${TMPDIR:-/tmp}/zelt-demo.XXXXXX")
doubles_pid=
doubles_in=
client_pid=
xvfb_pid=
bus_pid=

stop_all() {
  trap - EXIT INT TERM
  if [ -n "$client_pid" ] && kill -0 "$client_pid" 2>/dev/null; then
    kill -TERM "$client_pid" 2>/dev/null || true
    wait "$client_pid" 2>/dev/null || true
  fi
  if [ -n "$doubles_pid" ]; then
    # Closing their input stops the doubles; SIGTERM if they do not go.
    [ -n "$doubles_in" ] && eval "exec $doubles_in>&-"
    for _ in $(seq 50); do kill -0 "$doubles_pid" 2>/dev/null || break; sleep 0.1; done
    kill -TERM "$doubles_pid" 2>/dev/null || true
    wait "$doubles_pid" 2>/dev/null || true
  fi
  for pid in "$bus_pid" "$xvfb_pid"; do
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  done
  [ -n "$xvfb_pid" ] && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$state"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

coproc DOUBLES {
  exec /usr/bin/python3 "$root/tests/doubles/demo_double.py" --cert "$(setting cert)" --key "$(setting key)" \
    --port "$port" --dir "$state/doubles"
}
doubles_pid=$DOUBLES_PID
doubles_in=${DOUBLES[1]}

ready=
read -r -t 60 ready <&"${DOUBLES[0]}" || true
case "$ready" in
  *'"ready": true'*) ;;
  *)
    echo "демо: двойники сервиса не запустились: ${ready:-нет ответа за 60 с}" >&2
    exit 1
    ;;
esac
echo "демо: сервис Zelt на https://zelt-stand.kimur.ru:$port (127.0.0.1), вход и медиасервер готовы" >&2

export XDG_DATA_HOME="$state/data"
export KIMUR_SE_STORE=file
export GDK_BACKEND=x11
# Without a display the client gets an X server of this run, and without a
# session bus a bus of this run, both stopped with everything else.
if [ -z "${DISPLAY:-}" ]; then
  echo "нет дисплея: запускаем в Xvfb" >&2
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$state/display" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do [ "$(wc -l < "$state/display")" -ge 1 ] && break; sleep 0.1; done
  number=$(head -n1 "$state/display")
  if [ -z "$number" ]; then
    echo "демо: Xvfb не запустился" >&2
    exit 1
  fi
  export DISPLAY=":$number"
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  { read -r DBUS_SESSION_BUS_ADDRESS && read -r bus_pid; } < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  export DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE=1
fi
"$client" "$@" &
client_pid=$!
# wait returns early when a trapped signal comes, so Ctrl-C stops everything at once.
status=0
wait "$client_pid" || status=$?
client_pid=
exit "$status"
