#!/bin/bash
# Long run of plc_service (not part of CI; needs root for network namespaces).
#
# A plant network of namespaces (tests/support/netns/plant.sh) with three PLCs, each a node-opcua
# test server holding N Int32 tags that all step by one every CHANGE_MS. plc_service runs in the
# gateway namespace, finds the /24 by itself (254 device tasks, three of them with a PLC) and
# forwards to a counting Socket.IO peer (counting_peer.js) on the gateway's loopback. Every
# RESTART_EVERY seconds the peer is stopped for 5 s and started again. Every SAMPLE_EVERY seconds
# the resident memory of plc_service is written down.
#
# At the end it prints, and writes to <out>/summary.txt:
#   - resident memory after BASELINE_AT seconds and at the end, and the change in per cent;
#   - the peer's counters: counter events in order, repeats, gaps and values missing (apart: at
#     a restart of the peer, i.e. events in flight when it stopped), against the drops that
#     plc_service reported ("... queued events were dropped ...");
#   - per restart (restarts.csv): values missing, of which reported as queue drops and the rest
#     lost in flight, and the time from the peer listening again to plc_service's reconnection;
#   - resident memory about a minute after the first outage.
#
# Usage: longrun.sh [--duration S] [--restart-every S] [--baseline-at S] [--tags N]
#                   [--change-ms MS] [--sample-every S] [--out DIR] [--service PATH]
# Defaults: one hour, a restart every 600 s, baseline at 300 s, 1000 tags, a change every 2000 ms,
# a sample every 30 s, out = bench/longrun/results/<date>, service = build/src/apps/plc_service.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
plant="$root/tests/support/netns/plant.sh"

duration=3600
restart_every=600
baseline_at=300
tags=1000
change_ms=2000
sample_every=30
out=""
service="$root/build/src/apps/plc_service"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --restart-every) restart_every=$2; shift 2 ;;
    --baseline-at) baseline_at=$2; shift 2 ;;
    --tags) tags=$2; shift 2 ;;
    --change-ms) change_ms=$2; shift 2 ;;
    --sample-every) sample_every=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --service) service=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
for v in "$duration" "$restart_every" "$baseline_at" "$tags" "$change_ms" "$sample_every"; do
  [[ $v =~ ^[0-9]+$ ]] || { echo "numbers only: $v" >&2; exit 2; }
done
[[ $(id -u) -eq 0 ]] || { echo "needs root (network namespaces)" >&2; exit 1; }
[[ -x $service ]] || { echo "no plc_service at $service (build it, or pass --service)" >&2; exit 1; }
[[ -n $out ]] || out="$here/results/$(date -u +%Y%m%dT%H%M%SZ)"
mkdir -p "$out"
out=$(cd "$out" && pwd)

name="lr$$"
prefix="10.81.1"
sio_port=8080  # on the gateway namespace's own loopback
pids=()
peer_pid=""
service_pid=""

cleanup() {
  local p
  [[ -n $peer_pid ]] && kill -TERM "$peer_pid" 2>/dev/null || true
  [[ -n $service_pid ]] && kill -INT "$service_pid" 2>/dev/null || true
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  sleep 1
  for p in "${pids[@]}" $peer_pid $service_pid; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$plant" down "$name"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# wait_for <seconds> <command...>, shared with the end-to-end tests.
source "$root/tests/support/netns/e2e_harness.sh"
log() { echo "[$(date -u +%H:%M:%S)] $*" | tee -a "$out/run.log"; }

# Fixtures: PLC k holds ns=2;s=L<k>.T<i>, i = 1..tags, Int32 from 0, all changing.
for k in 1 2 3; do
  cat >"$out/plc$k.json" <<EOF
{"applicationUri": "urn:longrun:plc$k", "namespaces": ["urn:longrun:plc$k:tags"],
 "objects": [{"kind": "folder", "nodeId": "ns=2;s=L$k", "name": "L$k", "children": [
   {"kind": "repeat", "count": $tags, "node": {"kind": "variable", "nodeId": "ns=2;s=L$k.T{i}",
    "name": "T{i}", "dataType": "Int32", "value": 0, "changing": true}}]}]}
EOF
done

"$plant" up "$name" "$prefix" 3
for k in 1 2 3; do
  "$plant" exec "$name-h$k" node "$root/tests/peers/opcua_server.js" --fixture "$out/plc$k.json" \
    --host "$prefix.$((19 + k))" --port 4840 --no-stdin --change-every-ms "$change_ms" \
    >"$out/opc$k.log" 2>"$out/opc$k.err" &
  pids+=($!)
done
for k in 1 2 3; do
  wait_for 180 grep -q '^LISTENING' "$out/opc$k.log" || { log "PLC $k did not start"; exit 1; }
done

start_peer() {
  "$plant" exec "$name-gw" node "$here/counting_peer.js" --port "$sio_port" --state "$out/peer_state.json" \
    >>"$out/peer.log" 2>&1 &
  peer_pid=$!
}
stop_peer() {
  kill -TERM "$peer_pid" 2>/dev/null || true
  wait "$peer_pid" 2>/dev/null || true
  peer_pid=""
  # The counters as they stood when the peer stopped: the values missing at one restart show
  # up as the growth of `missing` until the next stop.
  [[ ${1:-} == final ]] && return
  restarts_done=$((restarts_done + 1))
  cp "$out/peer_state.json" "$out/state_stop_$restarts_done.json"
}
restarts_done=0
rm -f "$out/peer_state.json" "$out/peer.log"
start_peer
wait_for 30 grep -q '^LISTENING' "$out/peer.log" || { log "the Socket.IO peer did not start"; exit 1; }

printf '{"server_url":"http://127.0.0.1:%s","ioControllerId":"longrun"}' "$sio_port" >"$out/ioconfig.json"
"$plant" exec "$name-gw" "$service" --config "$out/ioconfig.json" >"$out/service.log" 2>&1 &
service_pid=$!
log "plc_service pid $service_pid; $tags tags per PLC changing every $change_ms ms; $duration s, peer restart every $restart_every s"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$service_pid/status" 2>/dev/null || echo 0; }
echo "elapsed_s,rss_kb,threads,fds" >"$out/rss.csv"
t0=$(date +%s)
next_sample=0
next_restart=$restart_every
baseline_kb=""
first_restart_at=""
after_outage_kb=""
while :; do
  now=$(($(date +%s) - t0))
  ((now >= duration)) && break
  kill -0 "$service_pid" 2>/dev/null || { log "plc_service ended early"; exit 1; }
  if ((now >= next_sample)); then
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$service_pid/status")
    fds=$(ls "/proc/$service_pid/fd" | wc -l)
    echo "$now,$(rss_kb),$threads,$fds" >>"$out/rss.csv"
    next_sample=$((next_sample + sample_every))
  fi
  if [[ -z $baseline_kb ]] && ((now >= baseline_at)); then
    baseline_kb=$(rss_kb)
    log "baseline resident memory at ${now} s: $baseline_kb KiB"
  fi
  if [[ -n $first_restart_at && -z $after_outage_kb ]] && ((now >= first_restart_at + 60)); then
    after_outage_kb=$(rss_kb)
    log "resident memory ${now} s, a minute after the first outage: $after_outage_kb KiB"
  fi
  if ((now >= next_restart)); then
    [[ -n $first_restart_at ]] || first_restart_at=$now
    log "stopping the Socket.IO peer for 5 s"
    stop_peer
    sleep 5
    start_peer
    next_restart=$((next_restart + restart_every))
  fi
  sleep 1
done

end_kb=$(rss_kb)
echo "$(($(date +%s) - t0)),$end_kb,," >>"$out/rss.csv"
sleep 3  # the last changes reach the peer
stop_peer final
kill -INT "$service_pid"
status=0
wait "$service_pid" || status=$?
service_pid=""

cp "$out/peer_state.json" "$out/state_end.json"
drops=$(sed -n 's/^\([0-9]*\) queued events were dropped.*/\1/p' "$out/service.log" | awk '{s += $1} END {print s + 0}')
# Per restart k (1..n): missing = growth of the peer's `missing` from stop k to stop k+1 (or the
# end); queue drops = the drop line of the k-th outage; reconnection = the first CONNECTED line
# after the (k+1)-th LISTENING line of the peer.
echo "restart,missing,queue_drops,in_flight,reconnect_ms" >"$out/restarts.csv"
for ((k = 1; k <= restarts_done; k++)); do
  next="$out/state_stop_$((k + 1)).json"
  [[ -f $next ]] || next="$out/state_end.json"
  missing=$(node -e 'const f = (p) => JSON.parse(require("fs").readFileSync(p, "utf8")).counters.missing;
    console.log(f(process.argv[2]) - f(process.argv[1]))' "$out/state_stop_$k.json" "$next")
  qdrops=$(awk -v k="$k" '/^Server connection lost: / {n++} n == k && /queued events were dropped/ {s += $1} END {print s + 0}' "$out/service.log")
  rms=$(awk -v k="$((k + 1))" '/^LISTENING/ {n++; seen = 0} n == k && !seen && /^CONNECTED/ {print $2; seen = 1}' "$out/peer.log")
  echo "$k,$missing,$qdrops,$((missing - qdrops)),${rms:-none}" >>"$out/restarts.csv"
done
lost_lines=$(grep -c '^Server connection lost: ' "$out/service.log" || true)
reconnected=$(grep -c '^Reconnected to server.' "$out/service.log" || true)
sessions=$(grep -c "^\[$prefix\.2[0-2]\] Connected successfully.$" "$out/service.log" || true)
counters=$(node -e 'const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); console.log(JSON.stringify(s.counters))' "$out/peer_state.json")
change=$(awk -v a="${baseline_kb:-0}" -v b="$end_kb" 'BEGIN { if (a > 0) printf "%+.1f", (b - a) * 100 / a; else print "n/a" }')
{
  echo "duration_s=$duration tags_per_plc=$tags change_ms=$change_ms restart_every_s=$restart_every"
  echo "rss_baseline_kb=$baseline_kb (at ${baseline_at} s) rss_after_first_outage_kb=${after_outage_kb:-n/a} rss_end_kb=$end_kb change_percent=$change"
  echo "plc_sessions_opened=$sessions (3 = none rebuilt)"
  echo "link: connection_lost_lines=$lost_lines reconnected_lines=$reconnected reported_drops=$drops"
  echo "peer: $counters"
  echo "exit_status_after_interrupt=$status"
  echo "per restart (restart,missing,queue_drops,in_flight,reconnect_ms):"
  tail -n +2 "$out/restarts.csv"
} | tee "$out/summary.txt"
