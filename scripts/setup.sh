#!/usr/bin/env bash
# Installs every Debian package that the build, the client and the tests need.
# Idempotent: when everything is present it only checks and returns.
#
#   scripts/setup.sh           what the build, the demo and the client need
#   scripts/setup.sh --pages   also Node.js and the page tests' modules, the one
#                              thing fetched from the npm registry
set -euo pipefail
pages=false
[ "${1:-}" = --pages ] && pages=true

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang-14 libclang-rt-14-dev libfuzzer-14-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev
  # core libraries
  libssl-dev libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libicu-dev libbrotli-dev
  libcurl4-openssl-dev libxml2-dev libsecret-1-dev libopus-dev libyuv-dev
  libavcodec-dev libavutil-dev libavformat-dev libswresample-dev libpulse-dev
  # shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libepoxy-dev libx11-dev libturbojpeg0-dev
  libx11-xcb-dev libxcb1-dev libxrandr-dev libxtst-dev libxcb-composite0-dev libxcb-xfixes0-dev libxcb-shm0-dev
  # the pages' icons are emoji
  fonts-paratype fonts-noto-color-emoji xdg-utils
  # programs the client starts: audio files that are not its own tracks are read through ffmpeg
  ffmpeg
  # media
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  gstreamer1.0-nice gstreamer1.0-libav gstreamer1.0-pulseaudio gstreamer1.0-tools
  # the video stage benchmark's reference: GStreamer's own GTK video sink
  gstreamer1.0-gtk3
  # test doubles and test environment
  python3 python3-aiohttp python3-aiortc python3-av python3-numpy python3-cryptography openssl
  xvfb xauth openbox xdotool imagemagick dbus dbus-x11 gnome-keyring pulseaudio pulseaudio-utils
  # load on the cores a test runs on, for the tests that must hold on a busy machine
  stress-ng
  chromium
  # the demo: its participants' speech, and clicking through it in its test
  espeak-ng xdotool
  # the Exchange double's Kerberos: a KDC of the tests' own, its tools, GSS-API for the double
  krb5-kdc krb5-admin-server krb5-user python3-gssapi
  # the tests' own network namespace (scripts/test.sh)
  iproute2
)
# Node.js, for the page tests only, may come from elsewhere on the machine;
# Debian's is only the fallback.
if $pages; then
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

# One query for the whole list; a package is present when dpkg has it
# installed ("ii"), and a name dpkg has never heard of is missing.
declare -A present=()
while read -r name status; do
  [ "$status" = ii ] && present[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${present[$p]:-}" ] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Page tests drive Debian's Chromium through playwright-core (no browser
# download); building and running the client never needs the npm registry.
here=$(cd "$(dirname "$0")/.." && pwd)
if $pages && [ -f "$here/pages/package.json" ] && [ ! -d "$here/pages/node_modules/playwright-core" ]; then
  (cd "$here/pages" && npm install --no-audit --no-fund --silent)
fi
echo "setup: all packages present"
