#!/usr/bin/env bash
# A station with sample data to try, on a home of its own (`make demo`).
#
#   scripts/demo.sh [--headless]
#
# Writes the sample event with gate-demo-data into the demo folder (an
# access-sync repository reached over file://), gives the station a fresh
# private home there (its own data, configuration and autostart entry;
# neither the user's station data nor their login items are touched),
# provisioned to gate G1, and starts it with an administrator password made
# for this run. Every run starts again from the same sample data. Prints the
# password and a few cards to try; then the station runs in the foreground
# (its window where there is a display, else the loopback line).
#
# Environment: GATE_DEMO_STATION and GATE_DEMO_DATA name the gate-station
# and gate-demo-data executables (default: the Release build), GATE_DEMO_DIR
# the demo folder (default: build/release/demo), GATE_DEMO_PARTICIPANTS the
# size of the event (default 3000).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
station="${GATE_DEMO_STATION:-$root/build/release/gate-station}"
generator="${GATE_DEMO_DATA:-$root/build/release/gate-demo-data}"
dir="${GATE_DEMO_DIR:-$root/build/release/demo}"
participants="${GATE_DEMO_PARTICIPANTS:-3000}"

usage() {
  echo "usage: scripts/demo.sh [--headless]"
  echo "Starts a station with sample data on a private home under ${dir#"$root"/}."
}

args=()
case "${1:-}" in
  "") ;;
  --headless) args=(--headless) ;;
  --help | -h) usage; exit 0 ;;
  *) usage >&2; exit 2 ;;
esac

mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
# Everything below is wiped and written again: only in a folder of its own.
if [ -n "$(ls -A "$dir")" ] && [ ! -e "$dir/.running" ]; then
  echo "$dir holds other files: the demo needs a folder of its own (GATE_DEMO_DIR)." >&2
  exit 1
fi
# Held by the station (and its watchdog) for as long as it runs, so that a
# second run never wipes the home of a running one.
exec 9>"$dir/.running"
if ! flock -n 9; then
  echo "A demo station from $dir is still running: close it first." >&2
  exit 1
fi

home="$dir/home"
rm -rf "$home"
# The station's home is private from its first folder on (the station would
# otherwise tighten what it finds, with a warning).
umask 077
mkdir -p "$home"
data_dir="$home/.local/share/id.velastor.gate-desktop"
"$generator" "$dir" --participants "$participants" --config "$data_dir/access-sync/config.json" >"$dir/sample.txt"

field() { sed -n "s/^$1: //p" "$dir/sample.txt"; }
card() { field "$1" | cut -d' ' -f1; }
holder() { field "$1" | cut -d' ' -f2-; }

password="demo-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')"
digest="$(printf %s "$password" | sha256sum | cut -d' ' -f1)"

cat <<EOF

Demo station: gate $(field gate)
  repository       $(field repository)
  data and logs    $data_dir
  admin password   $password   (asked by Ctrl+Shift+D, L and H in the console)

Cards to try. A reader types a card in one fast burst, and keys typed by hand
are ignored, so copy a number and paste it (Ctrl+V) into the console:
  permit           $(card permit)  $(holder permit)
  other gate       $(card other-gate)  $(holder other-gate) (opens only $(field other-gate-opens))
  unknown          $(card unknown)
  QR code          $(card qr)  $(holder qr)

A second revision waits on the branch "next". To publish it, run
  git -C $dir/access-sync.git update-ref refs/heads/main refs/heads/next
and press "Muat Ulang" in the console.

EOF

# The display's credentials stay where they are when HOME moves.
if [ -n "${DISPLAY:-}" ] && [ -z "${XAUTHORITY:-}" ] && [ -f "${HOME:-}/.Xauthority" ]; then
  export XAUTHORITY="$HOME/.Xauthority"
fi
export HOME="$home"
export XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache"
export VELASTOR_GATE_ALLOW_INSECURE_REPOSITORY=1
export GATE_ADMIN_PASSWORD_SHA256="$digest"
unset GATE_STATION_TRANSPORT GATE_STATION_PORT GATE_STATION_TOKEN
exec "$station" "${args[@]}"
