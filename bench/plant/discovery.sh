#!/bin/bash
# How fast plc_service finds PLCs on a /16, and how many broadcast frames it sends meanwhile.
# See README.md ("Finding PLCs on a /16"). Needs root (network namespaces).
#
#   bench/plant/discovery.sh <plc_service> [options]
#     --live-first on|off   plc_live_hosts_first in the configuration (on)
#     --restart-at S        restart PLC A this many seconds after the start (300)
#     --limit S             give up S seconds after the start (1200)
#     --announce-every S    each PLC host's gratuitous ARP period, 0 for none after the first (30)
#     --seed N              picks the PLCs' addresses (1)
#     --prefix P            the plant's /16, two octets (10.84)
#     --out DIR             keep the logs there
#
# The plant (tests/support/netns/plant.sh): a gateway with <prefix>.0.1/16 on br0 and three hosts
# moved to random addresses of the /16; node-opcua on each (plc_a/b/c.json), the recording
# Socket.IO server on the gateway's loopback, plc_service in the gateway namespace. Each PLC host
# sends a gratuitous ARP when its server is up and then every --announce-every seconds, standing
# for the ARP traffic of a PLC that talks on the plant network. A capture socket on the gateway's
# br0 counts the broadcast frames the gateway sends (the service's ARP requests: nothing else
# runs there) from 30 s to 90 s after the start. PLC A is stopped (SIGINT) at --restart-at and
# started again at once on the same address; the restart's figure runs from that moment to the
# next plcSync of PLC A. All traffic stays in the plant.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
plant="$root/tests/support/netns/plant.sh"
arp_tool="$root/tests/support/netns/arp_tool.py"

usage() {
  sed -n '5,12p' "$0" >&2
  exit 2
}
[[ $# -ge 1 ]] || usage
service=$(realpath "$1")
shift
live_first=on restart_at=300 limit=1200 every=30 seed=1 prefix=10.84 out=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --live-first) live_first=$2; shift 2 ;;
    --restart-at) restart_at=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    --announce-every) every=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --prefix) prefix=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) usage ;;
  esac
done
name="disc$$"
source "$here/common.sh"
elapsed() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }

# Three distinct random host addresses of the /16, away from the gateway's .0.1.
RANDOM=$seed
addresses=()
while ((${#addresses[@]} < 3)); do
  a="$prefix.$((RANDOM % 256)).$((1 + RANDOM % 254))"
  [[ $a == "$prefix.0.1" || " ${addresses[*]} " == *" $a "* ]] || addresses+=("$a")
done

"$plant" up "$name" "$prefix" 3 16
plcs=(a b c)
start_plc() { # <k 0..2>
  local k=$1
  "$plant" exec "$name-h$((k + 1))" node "$root/tests/peers/opcua_server.js" \
    --fixture "$root/tests/fixtures/opcua/plc_${plcs[k]}.json" --host "${addresses[k]}" --port 4840 --no-stdin \
    --change-every-ms 200 >>"$work/opc_${plcs[k]}.log" 2>&1 &
  plc_pid[k]=$!
}
announce() { # <k>: once now, then every $every s in the background
  local k=$1
  "$plant" exec "$name-h$((k + 1))" python3 "$arp_tool" announce eth0 "${addresses[k]}"
  if ((every > 0)); then
    "$plant" exec "$name-h$((k + 1))" python3 "$arp_tool" announce eth0 "${addresses[k]}" --count 100000 \
      --every "$every" &
    pids+=($!)
  fi
}
declare -a plc_pid
for k in 0 1 2; do
  "$plant" exec "$name-h$((k + 1))" ip addr flush dev eth0
  "$plant" exec "$name-h$((k + 1))" ip addr add "${addresses[k]}/16" dev eth0
  "$plant" exec "$name-h$((k + 1))" ip route add default via "$prefix.0.1"
  start_plc "$k"
  pids+=(${plc_pid[k]})
done
"$plant" exec "$name-gw" node "$root/tests/integration/plc/raw_sio_peer.js" --record "$work/rec.jsonl" \
  >"$work/sink.log" 2>&1 &
pids+=($!)
for k in 0 1 2; do
  wait_for 120 grep -q '^LISTENING' "$work/opc_${plcs[k]}.log" || { echo "PLC ${plcs[k]} did not start" >&2; exit 1; }
  announce "$k"
done
wait_for 30 grep -q '^LISTENING' "$work/sink.log" || { echo "the Socket.IO server did not start" >&2; exit 1; }
lf=false
[[ $live_first == on ]] && lf=true
printf '{"server_url":"http://127.0.0.1:%s","ioControllerId":"bench-discovery","plc_live_hosts_first":%s}' \
  "$(sed -n 's/^LISTENING //p' "$work/sink.log")" "$lf" >"$work/ioconfig.json"

t0=$EPOCHREALTIME
"$plant" exec "$name-gw" "$service" --config "$work/ioconfig.json" >"$work/service.log" 2>&1 &
spid=$!
pids+=($spid)
(sleep 30 && "$plant" exec "$name-gw" python3 "$arp_tool" count br0 60 >"$work/broadcast.txt") &
pids+=($!)

sync_count() { { grep -c "\"name\":\"ioController:plcSync\".*:$1[^0-9]" "$work/rec.jsonl" 2>/dev/null || true; }; }
declare -A synced_at
restart_t="" restart_base=0 resynced="" rss=""
while :; do
  for k in 0 1 2; do
    [[ -z ${synced_at[$k]:-} ]] && (($(sync_count "${addresses[k]}") > 0)) && synced_at[$k]=$(elapsed "$t0")
  done
  now=$(elapsed "$t0")
  if [[ -z $restart_t ]] && awk -v n="$now" -v r="$restart_at" 'BEGIN { exit !(n >= r) }'; then
    rss=$(awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$spid/status")
    restart_base=$(sync_count "${addresses[0]}")
    restart_t=$EPOCHREALTIME
    kill -INT "${plc_pid[0]}"
    wait "${plc_pid[0]}" 2>/dev/null || true
    start_plc 0
    pids+=(${plc_pid[0]})
    wait_for 120 bash -c "(( \$(grep -c '^LISTENING' '$work/opc_a.log') >= 2 ))" || { echo "PLC a did not restart" >&2; exit 1; }
    "$plant" exec "$name-h1" python3 "$arp_tool" announce eth0 "${addresses[0]}"
  fi
  if [[ -n $restart_t && -z $resynced ]] && (($(sync_count "${addresses[0]}") > restart_base)); then
    resynced=$(elapsed "$restart_t")
  fi
  [[ -n ${synced_at[0]:-} && -n ${synced_at[1]:-} && -n ${synced_at[2]:-} && -n $resynced ]] && break
  awk -v n="$now" -v l="$limit" 'BEGIN { exit !(n >= l) }' && break
  sleep 0.5
done
kill -INT "$spid"
rc=0
wait "$spid" || rc=$?

all="not all"
[[ -n ${synced_at[0]:-} && -n ${synced_at[1]:-} && -n ${synced_at[2]:-} ]] &&
  all=$(printf '%s\n' "${synced_at[@]}" | sort -g | tail -n1)
wait_for 100 test -s "$work/broadcast.txt" || true
read -r frames rate <"$work/broadcast.txt" || { frames=-; rate=-; }
echo "| plc_live_hosts_first | PLC addresses | A, B, C synced after (s) | all 3 after | PLC A resynced after its restart at ${restart_at} s | broadcast frames/s sent (30-90 s) | VmRSS at the restart | exit |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- |"
printf '| %s | %s | %s, %s, %s | %s s | %s | %s (%s in 60 s) | %s MiB | %s |\n' "$live_first" "${addresses[*]}" \
  "${synced_at[0]:--}" "${synced_at[1]:--}" "${synced_at[2]:--}" "$all" "${resynced:+$resynced s}" "$rate" "$frames" \
  "${rss:--}" "$rc"
grep -m1 '^Hosts that show life' "$work/service.log" || true
((keep)) && echo "logs in $work" >&2
exit 0
