#!/bin/sh
# scripts/run-sandbox.sh [DIR] [--seconds N] [--vehicles N] [--debug]
#
# Builds pzapp, the uci tool and the vehicle simulator, creates (or reuses) the sandbox DIR
# (default: <working copy>/sandbox), starts `pzapp --root DIR` and N simulated vehicles
# (default 1) that bind over UDP and push video over TCP on loopback. Runs until Ctrl-C, or for
# N seconds with --seconds. --debug starts the server's "-debug" console instead of supervision.
# Installs the Debian packages it needs with apt-get when they are missing.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR="$ROOT/sandbox"
SECONDS_TO_RUN=0
VEHICLES=1
DEBUG=""

while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) SECONDS_TO_RUN=$2; shift 2 ;;
        --vehicles) VEHICLES=$2; shift 2 ;;
        --debug) DEBUG="-debug"; shift ;;
        -*) echo "usage: run-sandbox.sh [DIR] [--seconds N] [--vehicles N] [--debug]" >&2; exit 2 ;;
        *) DIR=$1; shift ;;
    esac
done

# ---- packages and build ------------------------------------------------------------------------
PACKAGES="cmake make g++ libsqlite3-dev libopus-dev pkg-config nlohmann-json3-dev"
if command -v dpkg-query >/dev/null 2>&1; then
    missing=""
    for p in $PACKAGES; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing="$missing $p"
    done
    if [ -n "$missing" ]; then
        SUDO=""
        [ "$(id -u)" = 0 ] || SUDO=sudo
        $SUDO apt-get update
        # shellcheck disable=SC2086
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
    fi
fi

BUILD="$ROOT/build-run"
JOBS=$(nproc 2>/dev/null || echo 2)
[ "$JOBS" -le 4 ] || JOBS=4
cmake -S "$ROOT" -B "$BUILD" -DPZ_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target pzapp uci
SIM=""
if cmake --build "$BUILD" -j"$JOBS" --target pzsim >/dev/null 2>&1; then
    SIM="$BUILD/tools/pzsim"
else
    echo "run-sandbox: the vehicle simulator (tools/pzsim) did not build; server only" >&2
fi

"$ROOT/scripts/sandbox-init" "$DIR"

# Ports as the sandbox's configuration holds them.
UCI="$BUILD/tools/uci"
port() {
    v=$("$UCI" -c "$DIR/etc/config" get "$1" 2>/dev/null || true)
    case "$v" in ''|*[!0-9]*) echo "$2" ;; *) echo "$v" ;; esac
}
BIND_PORT=$(port protocol.port.heartbeat 13579)
STREAM_PORT=$(port protocol.port.streaming 8900)

# ---- run ---------------------------------------------------------------------------------------
PIDS=""
cleanup() {
    for p in $PIDS; do
        kill "$p" 2>/dev/null || true
    done
    wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

echo "run-sandbox: pzapp --root $DIR $DEBUG  (log lines below; Ctrl-C stops)"
if [ -n "$DEBUG" ]; then
    "$BUILD/server/pzapp" --root "$DIR" -debug &
else
    "$BUILD/server/pzapp" --root "$DIR" </dev/null &
fi
PIDS="$!"
APP=$!

if [ -n "$SIM" ]; then
    # The server's stream listener starts one second after the managers. One simulator process
    # runs every vehicle (ids TT000001, TT000002, ...; the sandbox registers TT000001).
    sleep 2
    SIM_SECONDS=$SECONDS_TO_RUN
    [ "$SIM_SECONDS" -gt 0 ] || SIM_SECONDS=86400
    "$SIM" --server 127.0.0.1 --bind-port "$BIND_PORT" --stream-port "$STREAM_PORT" \
        --id TT000001 --vehicles "$VEHICLES" --channels 2 --seconds "$SIM_SECONDS" \
        > "$DIR/tmp/pzsim.log" 2>&1 &
    PIDS="$PIDS $!"
    echo "run-sandbox: $VEHICLES simulated vehicle(s) running (log in $DIR/tmp/pzsim.log)"
    # The viewing addresses work once TT000001 streams: the server asks it to at its next check
    # cycle (up to about 15 s after start). Wait for that, bounded, before printing them.
    echo "run-sandbox: waiting for TT000001 to stream ..."
    waited=0
    while ! grep -q "TT000001 ch1 streaming to" "$DIR/tmp/pzsim.log" 2>/dev/null; do
        if ! kill -0 "$APP" 2>/dev/null; then
            echo "run-sandbox: pzapp ended before the vehicle streamed" >&2
            break
        fi
        if [ "$waited" -ge 60 ]; then
            echo "run-sandbox: TT000001 is not streaming after 60 s (see $DIR/tmp/pzsim.log)" >&2
            break
        fi
        sleep 1
        waited=$((waited + 1))
    done
    if grep -q "TT000001 ch1 streaming to" "$DIR/tmp/pzsim.log" 2>/dev/null; then
        Q="deviceid=TT000001&user=admin&password=admin&channel=1"
        echo "run-sandbox: TT000001 streams; watch with  ffplay 'http://127.0.0.1:$STREAM_PORT/video.cgi?$Q'"
        echo "run-sandbox:         or  ffplay -rtsp_transport tcp 'rtsp://127.0.0.1:$STREAM_PORT/video.sdp?$Q'"
    fi
fi
echo "run-sandbox: console   http://127.0.0.1:$STREAM_PORT/  (sign in admin/admin or viewer/viewer;"
echo "run-sandbox:           API under /api/v1/, metrics /metrics, health /healthz)"

if [ "$SECONDS_TO_RUN" -gt 0 ]; then
    sleep "$SECONDS_TO_RUN" || true
    kill "$APP" 2>/dev/null || true
fi
wait "$APP" || true
