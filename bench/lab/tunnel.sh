#!/usr/bin/env bash
# The full tunnel in the lab, measured against the paths without it, all in one run:
#   bulk TCP (iperf3): tunnel (→ front → stand-in proxy → netz) vs the stand-in's proxy alone
#                      (a SOCKS client in mac) vs the direct path over en0
#   connection set-up: median over many short connections, tunnel vs SOCKS vs direct
#   memory:            the helper's resident set idle and per open TCP connection
# Needs root (it builds a lab of its own). Settings: VELMORA_BENCH_SEKUNDEN (iperf3 time, 5),
# VELMORA_BENCH_VERBINDUNGEN (set-up samples, 300), VELMORA_BENCH_OFFEN (held connections, 200),
# VELMORA_BENCH_MTU (1400).
set -euo pipefail
quelle=$(cd "$(dirname "$0")/../.." && pwd)
export VELMORA_BIN=${VELMORA_BIN:-$quelle/build/bin}
export VELMORA_LAB=${VELMORA_LAB:-bench$$}
sekunden=${VELMORA_BENCH_SEKUNDEN:-5}
verbindungen=${VELMORA_BENCH_VERBINDUNGEN:-300}
offen=${VELMORA_BENCH_OFFEN:-200}
mtu=${VELMORA_BENCH_MTU:-1400}
lab() { "$quelle/scripts/lab" "$@"; }
[ "$(id -u)" -eq 0 ] || { echo "bench/lab: braucht root (Labor)" >&2; exit 1; }

helfer_pid=
aufraeumen() {
  [ -n "$helfer_pid" ] && kill "$helfer_pid" 2>/dev/null && wait "$helfer_pid" 2>/dev/null
  lab ab
}
trap aufraeumen EXIT
lab auf
eval "$(lab zeige)"
web_ip=${WEB%:*}
iperf_port=${IPERF##*:}

# Receiver-side Mbit/s of one iperf3 run from mac.
iperf() {
  lab in mac iperf3 -c "$1" -p "$2" -t "$sekunden" -f m | awk '/receiver/ {for (i = 1; i < NF; i++) if ($(i+1) == "Mbits/sec") print $i}'
}
aufbau() {
  lab in mac "$VELMORA_BIN/velmora-labor" last "$WEB" "$verbindungen" "$@" | sed -n 's/.*aufbau_median_us=\([0-9]*\).*/\1/p'
}
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# Direct and SOCKS first, while no tunnel holds the routes.
direkt=$(iperf "$web_ip" "$iperf_port")
aufbau_direkt=$(aufbau)
aufbau_socks=$(aufbau --socks "$PROXY")
lab in mac "$VELMORA_BIN/velmora-labor" relais 127.0.0.1:15201 "$PROXY" "$IPERF" --bereit "$LAUF/relais.bereit" \
  >"$LAUF/relais.log" 2>&1 &
relais_pid=$!
for _ in $(seq 100); do [ -e "$LAUF/relais.bereit" ] && break; sleep 0.05; done
socks=$(iperf 127.0.0.1 15201)
kill "$relais_pid"; wait "$relais_pid" 2>/dev/null || true

stopp=$LAUF/volltunnel.stopp
# Started directly, not through the shell function, so $! is the helper itself (the script execs).
VELMORA_PRUEFADRESSE=$PRUEF VELMORA_PRUEFNAME=$PRUEFNAME VELMORA_CA_DATEI=$CA \
  "$quelle/scripts/lab" in mac "$VELMORA_BIN/velmora-volltunnel" -stopp "$stopp" -mtu "$mtu" >"$LAUF/volltunnel.log" 2>&1 &
helfer_pid=$!
for _ in $(seq 600); do [ -e "$stopp.laeuft" ] && break; kill -0 "$helfer_pid" 2>/dev/null || break; sleep 0.1; done
[ -e "$stopp.laeuft" ] || { echo "bench/lab: der Helfer kommt nicht hoch:" >&2; cat "$LAUF/volltunnel.log" >&2; exit 1; }
[ "$(cat "/proc/$helfer_pid/comm")" = velmora-volltun ] || { echo "bench/lab: Prozess $helfer_pid ist nicht der Helfer" >&2; exit 1; }
sleep 1
rss_leer=$(rss_kib "$helfer_pid")
tunnel=$(iperf "$web_ip" "$iperf_port")
aufbau_tunnel=$(aufbau)

lab in mac "$VELMORA_BIN/velmora-labor" halten "$WEB" "$offen" 6 >"$LAUF/halten.log" 2>&1 &
halten_pid=$!
for _ in $(seq 200); do grep -q '^offen=' "$LAUF/halten.log" && break; sleep 0.05; done
sleep 0.5
rss_offen=$(rss_kib "$helfer_pid")
gehalten=$(sed -n 's/^offen=//p' "$LAUF/halten.log")
wait "$halten_pid" || true
touch "$stopp"
wait "$helfer_pid" || true
helfer_pid=

awk -v d="$direkt" -v s="$socks" -v t="$tunnel" -v ad="$aufbau_direkt" -v as="$aufbau_socks" -v at="$aufbau_tunnel" \
  -v rl="$rss_leer" -v ro="$rss_offen" -v n="${gehalten:-0}" -v sek="$sekunden" -v mtu="$mtu" -v v="$verbindungen" 'BEGIN {
  printf "Durchsatz, iperf3 %d s, MTU %d (Mbit/s):\n", sek, mtu
  printf "  direkt über en0            %10.0f\n", d
  printf "  Handy-Proxy ohne Tunnel    %10.0f\n", s
  printf "  Volltunnel                 %10.0f\n", t
  printf "  Tunnel / Proxy-Weg         %10.2f   (Ziel: mindestens 0.75)\n", (s > 0 ? t / s : 0)
  printf "  Tunnel / direkt            %10.2f\n", (d > 0 ? t / d : 0)
  printf "  Tunnel absolut             %10.2f Gbit/s (Ziel: mindestens 1)\n", t / 1000
  printf "Verbindungsaufbau, Median aus %d (µs):\n", v
  printf "  direkt %d · Proxy %d · Tunnel %d · Tunnel − Proxy %d   (Ziel: unter 1000)\n", ad, as, at, at - as
  printf "Speicher des Helfers (Engine und Vorsatz):\n"
  printf "  leer                       %10d KiB (Ziel: unter 10240)\n", rl
  printf "  mit %d offenen Verbindungen %9d KiB → %.1f KiB je Verbindung (Ziel: unter 64)\n", n, ro, (n > 0 ? (ro - rl) / n : 0)
}'
