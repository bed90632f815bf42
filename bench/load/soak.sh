#!/bin/bash
# bench/load/soak.sh BUILD MINUTES [VIEWERS]
#
# Soak of a sandboxed pzapp: 20 registered recording vehicles (one pzsim, 2 channels each) for
# MINUTES minutes (1..240), with VIEWERS (default 4, 0 = none) HTTP-MP4 viewers at a time that
# each watch a vehicle for 4 s and go, over and over. Every 30 s it appends "seconds VmRSS_kB
# descriptors" of pzapp to SANDBOX/rss.txt and prints it; at the end the growth per minute over
# the second half. Loopback only, free ports from 20000 up, a throw-away sandbox under /tmp.
# BUILD is a build folder holding server/pzapp, tools/uci and tools/pzsim.
set -eu

BUILD=$(cd "${1:?usage: soak.sh BUILD MINUTES [VIEWERS]}" && pwd)
MIN=${2:?usage: soak.sh BUILD MINUTES [VIEWERS]}
VIEWERS=${3:-4}
case "$MIN" in ''|*[!0-9]*) echo "soak: MINUTES is a whole number" >&2; exit 2 ;; esac
case "$VIEWERS" in ''|*[!0-9]*) echo "soak: VIEWERS is a whole number" >&2; exit 2 ;; esac
[ "$MIN" -ge 1 ] && [ "$MIN" -le 240 ] || { echo "soak: 1..240 minutes" >&2; exit 2; }
[ "$VIEWERS" -le 20 ] || { echo "soak: at most 20 viewers" >&2; exit 2; }
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
D=$(mktemp -d /tmp/pzsoak-XXXXXX)
U="$BUILD/tools/uci -c $D/etc/config"

free_port() {   # a port nothing listens on (TCP and UDP), from $1 up
    p=$1
    while ss -Htuln "sport = :$p" 2>/dev/null | grep -q .; do p=$((p + 1)); done
    echo "$p"
}
PB=$(free_port 20000); PS=$(free_port $((PB + 1))); PC=$(free_port $((PS + 1)))

"$ROOT/scripts/sandbox-init" "$D" --disk-gib 4 >/dev/null
$U set protocol.port.heartbeat="$PB"
$U set protocol.port.streaming="$PS"
$U set protocol.port.appcommand="$PC"
$U commit protocol
for i in $(seq 2 20); do
    id=$(printf TT%06d "$i")
    $U add_list car.reg.id="$id"
    $U set car."$id"=car
    $U set car."$id".channel=2
    $U set car."$id".recenable=1
done
$U commit car

PIDS=""
cleanup() {
    for p in $PIDS; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

"$BUILD/server/pzapp" --root "$D" </dev/null >"$D/pzapp.log" 2>&1 &
APP=$!
PIDS="$APP"
sleep 3
"$BUILD/tools/pzsim" --server 127.0.0.1 --bind-port "$PB" --stream-port "$PS" --id TT000001 \
    --vehicles 20 --channels 2 --seconds $((MIN * 60 + 60)) --quiet >"$D/pzsim.log" 2>&1 &
PIDS="$PIDS $!"

# One viewer: an HTTP-MP4 request over bash's /dev/tcp, read for 4 s, then closed.
view() {
    exec 3<>"/dev/tcp/127.0.0.1/$PS" || return 0
    printf 'GET /video.cgi?deviceid=%s&user=admin&password=admin&channel=1 HTTP/1.1\r\nHost: x\r\n\r\n' "$1" >&3
    timeout 4 cat <&3 >/dev/null || true
    exec 3<&-
}
if [ "$VIEWERS" -gt 0 ]; then
    (
        end=$((SECONDS + MIN * 60)); n=0
        while [ $SECONDS -lt $end ]; do
            for k in $(seq 1 "$VIEWERS"); do
                view "$(printf TT%06d $(((n + k) % 20 + 1)))" &
            done
            n=$((n + VIEWERS))
            wait
        done
    ) &
    PIDS="$PIDS $!"
fi

start=$SECONDS
end=$((SECONDS + MIN * 60))
while [ $SECONDS -lt $end ] && kill -0 "$APP" 2>/dev/null; do
    line="$((SECONDS - start)) $(awk '/VmRSS/{print $2}' /proc/$APP/status) $(ls /proc/$APP/fd | wc -l)"
    echo "$line" | tee -a "$D/rss.txt"
    sleep 30
done
awk -v half=$((MIN * 30)) '$1 >= half && !a {a=$1; ra=$2} {b=$1; rb=$2}
    END {if (b > a) printf "soak: VmRSS %d -> %d kB from %d s to %d s: %.1f kB/min\n", ra, rb, a, b, (rb-ra)*60/(b-a)}' \
    "$D/rss.txt"
echo "soak: sandbox $D (remove it when done)"
