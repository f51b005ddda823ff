#!/usr/bin/env bash
# Starts the demo: the project's own doubles of the conferencing service, its
# sign-on and its media server on loopback (tests/doubles/demo_double.py),
# then the demo client built against them (kimur-zelt-demo). The doubles stop
# when the client exits, also on Ctrl-C or an error. It builds nothing:
# scripts/run.sh builds the demo client and then calls this script.
#
#   scripts/demo.sh [--build DIR] [--home DIR] [--fresh] [--port N] [client arguments…]
#
# DIR is the build tree holding the demo client (default build/release).
# The demo's data (the signed-in session, the recording key and the
# recordings, and the tokens the doubles issued, so that the kept session is
# still good) stays between runs in DIR/demo/home, or in --home; --fresh
# starts from nothing. --port gives the service double another port than the
# demo's built-in one (0: any free port).
# Without a display the client runs in an Xvfb of its own; without a sound
# server that answers, in a PulseAudio of its own (below).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build="$root/build/release"
home=
fresh=false
port=
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --home) home=$2; shift 2 ;;
    --fresh) fresh=true; shift ;;
    --port) port=$2; shift 2 ;;
    *) break ;;
  esac
done
conf="$build/demo/demo.conf"
if [ ! -f "$conf" ]; then
  echo "демо не собрано: нет $conf (его собирает scripts/run.sh)" >&2
  exit 1
fi
setting() { sed -n "s/^$1=//p" "$conf"; }
port=${port:-$(setting port)}
client=$(setting client)
if [ ! -x "$client" ]; then
  echo "демо не собрано: нет $client (его собирает scripts/run.sh)" >&2
  exit 1
fi
case "$port" in
  ''|*[!0-9]*) echo "демо: порт — число: $port" >&2; exit 1 ;;
esac

# The demo's home: the client's data folder (XDG_DATA_HOME), kept between
# runs. A marker file says that the demo made it, so that --fresh never
# removes a folder it did not make (a folder given with --home that held
# something already is used but never marked).
home=${home:-$build/demo/home}
marker="$home/.zelt-demo-home"
if $fresh && [ -e "$home" ]; then
  if [ ! -f "$marker" ]; then
    echo "демо: $home — не папка демо (в ней нет $(basename "$marker")), её не удаляем" >&2
    exit 1
  fi
  rm -rf "$home"
fi
if [ ! -e "$home" ] || [ -z "$(ls -A "$home" 2>/dev/null)" ]; then
  mkdir -p "$home"
  chmod 700 "$home"
  touch "$marker"
fi
# The client takes only an absolute XDG_DATA_HOME (a relative one would send
# it to the user's own data folder).
home=$(cd "$home" && pwd -P)

# What lives only as long as this run (the doubles' record, the sound
# server's socket) is in a folder of this run, removed at the end.
state=$(mktemp -d "${TMPDIR:-/tmp}/zelt-demo.XXXXXX")
doubles_pid=
doubles_in=
client_pid=
xvfb_pid=
bus_pid=
pulse_pid=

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
  for pid in "$pulse_pid" "$bus_pid" "$xvfb_pid"; do
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "$pulse_pid" "$xvfb_pid"; do
    [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
  done
  rm -rf "$state"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Without a session bus, a bus of this run, stopped with everything else. It
# comes first: whatever this run starts that looks for a session bus (the
# sound server below, the client) would otherwise start one of its own
# (dbus-launch --autolaunch) that outlives the run.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  { read -r DBUS_SESSION_BUS_ADDRESS && read -r bus_pid; } < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  export DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE=1
fi

# Sound: the user's sound server when one answers (PulseAudio, or PipeWire's
# PulseAudio service). Otherwise a PulseAudio of this run: its speakers are a
# null sink that nobody hears, and its microphone reads a FIFO into which the
# doubles speak the demo user's lines of the conversation, so that the call
# has a microphone and the own voice is recorded.
microphone=()
printf 'autospawn = no\n' > "$state/client.conf"
if ! PULSE_CLIENTCONFIG="$state/client.conf" pactl info >/dev/null 2>&1; then
  pulse="$state/pulse"
  mkdir -p "$pulse"
  cat > "$pulse/demo.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$pulse/native
load-module module-null-sink sink_name=demo_speakers sink_properties='device.description="Динамики демо"'
load-module module-pipe-source source_name=demo_microphone file=$pulse/microphone format=s16le rate=48000 channels=1 source_properties='device.description="Микрофон демо"'
set-default-sink demo_speakers
set-default-source demo_microphone
EOF
  HOME="$pulse" XDG_RUNTIME_DIR="$pulse" pulseaudio --daemonize=no --exit-idle-time=-1 -n -F "$pulse/demo.pa" \
    --use-pid-file=no --disable-shm=yes --log-target=stderr 2>"$pulse/log" &
  pulse_pid=$!
  export PULSE_SERVER="unix:$pulse/native"
  for _ in $(seq 100); do
    PULSE_CLIENTCONFIG="$state/client.conf" pactl info >/dev/null 2>&1 && break
    kill -0 "$pulse_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -p "$pulse/microphone" ] && PULSE_CLIENTCONFIG="$state/client.conf" pactl info >/dev/null 2>&1; then
    microphone=(--microphone "$pulse/microphone")
    echo "демо: звукового сервера нет — свой PulseAudio: микрофон говорит репликами пользователя демо, звук встречи уходит в пустой выход" >&2
  else
    echo "демо: PulseAudio не запустился, звонок будет без звука: $(tail -n 3 "$pulse/log")" >&2
    unset PULSE_SERVER
  fi
fi

coproc DOUBLES {
  exec /usr/bin/python3 "$root/tests/doubles/demo_double.py" --cert "$(setting cert)" --key "$(setting key)" \
    --port "$port" --dir "$state/doubles" --tokens "$home/.zelt-demo-tokens.json" "${microphone[@]}"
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
# The port the service double listens on (the one asked for, or the free one it took).
port=$(sed -n 's/.*"port": \([0-9]*\).*/\1/p' <<< "$ready")
echo "демо: сервис Zelt на https://zelt-stand.kimur.ru:$port (127.0.0.1), вход и медиасервер готовы" >&2
echo "демо: данные демо в $home (scripts/demo.sh --fresh начинает с нуля)" >&2

export KIMUR_ZELT_DEMO_PORT="$port"
export XDG_DATA_HOME="$home"
export KIMUR_SE_STORE=file
export GDK_BACKEND=x11
# Without a display the client gets an X server of this run, stopped with
# everything else.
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
"$client" "$@" &
client_pid=$!
# wait returns early when a trapped signal comes, so Ctrl-C stops everything at once.
status=0
wait "$client_pid" || status=$?
client_pid=
exit "$status"
