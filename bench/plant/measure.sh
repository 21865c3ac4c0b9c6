#!/bin/bash
# plc_service in a plant of network namespaces with three live PLCs: its memory, CPU and
# descriptors on a /24 and on a /16, and how long it takes to sync all three PLCs.
# See README.md. Needs root.
#
#   bench/plant/measure.sh <plc_service> [options]
#     --only 24|16       one of the two runs (default: both, the /24 first)
#     --minutes-24 M     length of the /24 run (2)
#     --limit-16 S       give up on the /16 run after S seconds without all three syncs (1500)
#     --linger-16 S      keep the /16 run going S seconds after the three syncs (30)
#     --out DIR          keep the logs there (default: a temporary folder, removed at the end)
#
# Each run: plant.sh up, three node-opcua servers (plc_a/b/c.json, values changing every 200 ms)
# on hosts .20 .21 .22, the recording Socket.IO server on the gateway's loopback, plc_service in
# the gateway namespace. Every 0.5 s the sampler reads /proc/<pid>/status (VmRSS, VmHWM,
# Threads), /proc/<pid>/stat (CPU ticks) and counts /proc/<pid>/fd. The run ends with SIGINT;
# the time to the exit and the exit status are reported too. All traffic stays in the plant.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
plant="$root/tests/support/netns/plant.sh"

usage() {
  sed -n '5,11p' "$0" >&2
  exit 2
}
[[ $# -ge 1 ]] || usage
service=$(realpath "$1")
shift
only="" minutes_24=2 limit_16=1500 linger_16=30 out=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --only) only=$2; shift 2 ;;
    --minutes-24) minutes_24=$2; shift 2 ;;
    --limit-16) limit_16=$2; shift 2 ;;
    --linger-16) linger_16=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) usage ;;
  esac
done
source "$here/common.sh"
hz=$(getconf CLK_TCK)
now() { echo "$EPOCHREALTIME"; }
# (No sync yet is 0, not a failure: under pipefail a grep without a match would end the script.)
synced_plcs() { { grep -o '"name":"ioController:plcSync","text":"{.*plcId[^,]*' "$1" 2>/dev/null || true; } | sed 's/.*plcId//' | sort -u | wc -l; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# run <label> <prefix> <length> <mode>; mode "time:S" stops S s after the start, "sync:S:L"
# stops L s after all three syncs or after S s without them. Prints one result line.
run() {
  local label=$1 prefix=$2 length=$3 mode=$4
  local dir="$work/$label" base=$prefix k
  [[ $length == 16 ]] && base="$prefix.0"
  mkdir -p "$dir"
  name="bench$$"
  "$plant" up "$name" "$prefix" 3 "$length"
  for k in 1 2 3; do
    local plc
    plc=$(printf '%s' abc | cut -c"$k")
    "$plant" exec "$name-h$k" node "$root/tests/peers/opcua_server.js" --fixture "$root/tests/fixtures/opcua/plc_$plc.json" \
      --host "$base.$((19 + k))" --port 4840 --no-stdin --change-every-ms 200 >"$dir/opc_$plc.log" 2>&1 &
    pids+=($!)
  done
  "$plant" exec "$name-gw" node "$root/tests/integration/plc/raw_sio_peer.js" --record "$dir/rec.jsonl" \
    >"$dir/sink.log" 2>&1 &
  pids+=($!)
  for k in a b c; do
    wait_for 120 grep -q '^LISTENING' "$dir/opc_$k.log" || { echo "PLC $k did not start" >&2; return 1; }
  done
  wait_for 30 grep -q '^LISTENING' "$dir/sink.log" || { echo "the Socket.IO server did not start" >&2; return 1; }
  printf '{"server_url":"http://127.0.0.1:%s","ioControllerId":"bench-plant"}' \
    "$(sed -n 's/^LISTENING //p' "$dir/sink.log")" >"$dir/ioconfig.json"

  # The service's lines with the time they came (seconds since its start).
  local t0 spid
  mkfifo "$dir/service.fifo"
  t0=$(now)
  perl -MTime::HiRes=time -ne 'BEGIN { $| = 1; $t0 = shift } printf "%.3f %s", time - $t0, $_' "$t0" \
    <"$dir/service.fifo" >"$dir/service.log" &
  pids+=($!)
  "$plant" exec "$name-gw" "$service" --config "$dir/ioconfig.json" >"$dir/service.fifo" 2>&1 &
  spid=$!
  pids+=($spid)

  # Sampling: peak fds, peak RSS (VmHWM is the kernel's own peak), threads, CPU ticks.
  local fds peak_fds=0 rss=0 hwm=0 threads=0 ticks=0 t synced_at="" stop_at="" first_sync_at=""
  local ticks_at_sync=0 stat
  : >"$dir/samples.tsv"
  while :; do
    t=$(now)
    [[ -r /proc/$spid/status ]] && ! grep -q '^State:.*Z' "/proc/$spid/status" || { echo "plc_service ended early" >&2; return 1; }
    fds=$(find "/proc/$spid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    ((fds > peak_fds)) && peak_fds=$fds
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$spid/status")
    hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$spid/status")
    threads=$(awk '/^Threads:/ { print $2 }' "/proc/$spid/status")
    stat=$(cat "/proc/$spid/stat")
    stat=${stat##*) }
    ticks=$(awk '{ print $12 + $13 }' <<<"$stat")
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$(awk -v a="$t0" -v b="$t" 'BEGIN { printf "%.1f", b - a }')" \
      "$rss" "$hwm" "$fds" "$threads" "$ticks" >>"$dir/samples.tsv"
    if [[ -z $first_sync_at ]] && grep -q '"name":"ioController:plcSync"' "$dir/rec.jsonl"; then first_sync_at=$t; fi
    if [[ -z $synced_at ]] && (($(synced_plcs "$dir/rec.jsonl") == 3)); then
      synced_at=$t
      ticks_at_sync=$ticks
    fi
    case "$mode" in
      time:*) awk -v a="$t0" -v b="$t" -v s="${mode#time:}" 'BEGIN { exit !(b - a >= s) }' && break ;;
      sync:*)
        local limit=${mode#sync:} linger
        linger=${limit#*:}
        limit=${limit%%:*}
        if [[ -n $synced_at ]]; then
          awk -v a="$synced_at" -v b="$t" -v s="$linger" 'BEGIN { exit !(b - a >= s) }' && break
        else
          awk -v a="$t0" -v b="$t" -v s="$limit" 'BEGIN { exit !(b - a >= s) }' && break
        fi
        ;;
    esac
    sleep 0.5
  done
  local t_end=$t
  # CPU over the last minute of the run (steady state), from the samples.
  local steady
  steady=$(awk -F'\t' -v hz="$hz" '{ t[NR] = $1; c[NR] = $6 } END {
      for (i = NR; i > 1 && t[NR] - t[i] < 60; i--) ;
      if (t[NR] > t[i]) printf "%.2f", (c[NR] - c[i]) / hz / (t[NR] - t[i]) * 100; else printf "-" }' "$dir/samples.tsv")

  local t_int rc=0 stop
  t_int=$(now)
  kill -INT "$spid"
  wait_for 30 bash -c "grep -q '^State:.*Z' /proc/$spid/status 2>/dev/null || [[ ! -e /proc/$spid ]]" || true
  stop=$(awk -v a="$t_int" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
  wait "$spid" || rc=$?

  # Where the time to sync went, for the PLC that came last: its session opened after
  # <opened> s, its browse took <browse> s.
  local phases
  phases=$(awk -v hosts="$base.20 $base.21 $base.22" '
    BEGIN { split(hosts, h, " "); for (i in h) plc["[" h[i] "]"] = 1 }
    ($2 in plc) && $3 == "Connected" && !(($2) in opened) { opened[$2] = $1 }
    ($2 in plc) && $3 == "Browsing" && !(($2) in browse) { browse[$2] = $1 }
    ($2 in plc) && $3 == "Found" && !(($2) in found) { found[$2] = $1 }
    END {
      for (k in plc) if (!(k in found)) { print "-"; exit }
      for (k in plc) {
        if (found[k] > last) { last = found[k]; o = opened[k]; b = found[k] - browse[k] }
      }
      printf "%.1f s / %.1f s", o, b
    }' "$dir/service.log")
  local dur sync_text cpu_s events
  dur=$(awk -v a="$t0" -v b="$t_end" 'BEGIN { printf "%.0f", b - a }')
  if [[ -n $synced_at ]]; then
    sync_text=$(awk -v a="$t0" -v b="$synced_at" 'BEGIN { printf "%.1f s", b - a }')
  else
    sync_text="not in ${dur} s ($(synced_plcs "$dir/rec.jsonl") of 3)"
  fi
  cpu_s=$(awk -v t="$ticks" -v hz="$hz" -v d="$dur" 'BEGIN { printf "%.2f s (%.2f %%)", t / hz, t / hz / d * 100 }')
  events=$(grep -c '"name":"ioController:plcEvent"' "$dir/rec.jsonl" || true)
  printf '| %s | %s | %s s | %s | %s | %s MiB | %s MiB | %s | %s %% | %s | %s | %s | %s s, status %s |\n' \
    "$label" "$base.0/$length" "$dur" "$sync_text" "$phases" "$(mib "$rss")" "$(mib "$hwm")" "$cpu_s" "$steady" \
    "$peak_fds" "$threads" "$events" "$stop" "$rc"
  grep -c 'Task removed from registry.' "$dir/service.log" >"$dir/registry_lines" || true

  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
  "$plant" down "$name"
  name=""
}

echo "| run | subnet | length | all 3 PLCs synced after | last PLC: session open after / browse took | VmRSS at end | VmHWM (peak) | CPU total | CPU last 60 s | peak fds | threads | plcEvents | stop after SIGINT |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
if [[ -z $only || $only == 24 ]]; then
  run "slash24" 10.79.0 24 "time:$((minutes_24 * 60))"
fi
if [[ -z $only || $only == 16 ]]; then
  run "slash16" 10.80 16 "sync:$limit_16:$linger_16"
fi
((keep)) && echo "logs in $work" >&2
exit 0
