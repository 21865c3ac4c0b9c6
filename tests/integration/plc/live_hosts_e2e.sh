#!/bin/bash
# plc_live_hosts_first end to end: a /16 plant (tests/support/netns/plant.sh, needs root) whose
# one PLC (node-opcua, fixture plc_a.json) sits at a far address, 10.83.201.77, among 65 533
# silent ones. A silent address holds its opening turn for about 3 s until ARP gives up, so in
# the plain order a PLC waits for up to a whole pass (about 13 minutes); here it must be synced
# within the 60 s that a plant engineer is promised. It shows:
# 1. with CAP_NET_RAW the service says that it watches ARP traffic; a PLC that comes up while
#    the service runs announces itself (a gratuitous ARP, as an IPv4 host does) and is synced;
# 2. without CAP_NET_RAW (the capability dropped from the bounding set) the service says so and
#    still finds a PLC that the kernel's neighbour table knows (it talked to this computer);
# 3. SIGINT ends the service with status 130 both times.
# The waits are on events (a console line, a plcSync); 60 s is their deadline, not a measure.
#
# Usage: live_hosts_e2e.sh <plant.sh> <plc_service> <source dir>. Exit 77 (skipped) without
# namespaces. The plant is removed on every way out.
set -euo pipefail
export LC_ALL=C
source "$(dirname "$0")/../../support/netns/e2e_harness.sh"
e2e_time_limit 220 "$0" "$@"
plant=$1
service=$2
root=$3
name="lvh$$"
e2e_begin "$plant" "$name" lvh live_hosts_e2e
arp_tool="$root/tests/support/netns/arp_tool.py"

fail() {
  echo "FAIL: $*" >&2
  local f
  for f in opc.log sink.log; do
    [[ -f $work/$f ]] && { echo "--- $f" >&2; tail -n 20 "$work/$f" >&2; }
  done
  for f in "$work"/service*.log; do
    [[ -f $f ]] && { echo "--- $f (without connection errors)" >&2; grep -v 'Connection error' "$f" | tail -n 30 >&2; }
  done
  exit 1
}

plc_ip=10.83.201.77
"$plant" up "$name" 10.83 1 16
"$plant" exec "$name-h1" ip addr flush dev eth0
"$plant" exec "$name-h1" ip addr add "$plc_ip/16" dev eth0
"$plant" exec "$name-h1" ip route add default via 10.83.0.1

e2e_start_sink "$root"
port=$sink_port
printf '{"server_url":"http://127.0.0.1:%s","ioControllerId":"live-test","plc_live_hosts_first":true}' "$port" \
  >"$work/ioconfig.json"

syncs() { { grep -c "\"name\":\"ioController:plcSync\".*urn:edge-test:plc-a:$plc_ip" "$rec" 2>/dev/null || true; }; }
start_service() { # <log> [prefix command...]
  local out=$1
  shift
  "$plant" exec "$name-gw" "$@" "$service" --config "$work/ioconfig.json" >"$out" 2>&1 &
  spid=$!
  pids+=($spid)
}
stop_service() {
  kill -INT "$spid"
  local rc=0
  wait "$spid" || rc=$?
  [[ $rc -eq 130 ]] || fail "exit status $rc after the interrupt, wanted 130"
}

# 1. The PLC comes up while the service is already working through the silent addresses.
start_service "$work/service1.log"
wait_for 60 grep -qx 'Hosts that show life are opened first: neighbour table read, ARP traffic watched.' \
  "$work/service1.log" || fail "no line saying that ARP traffic is watched"
wait_for 60 bash -c "(( \$(grep -c 'Connection error' '$work/service1.log') >= 256 ))" ||
  fail "the first openings did not fail on the silent addresses"
e2e_start_plc "$root" "$name-h1" "$plc_ip" "$work/opc.log" --change-every-ms 200
"$plant" exec "$name-h1" python3 "$arp_tool" announce eth0 "$plc_ip"
up_at=$SECONDS
wait_for 60 bash -c "grep -q 'urn:edge-test:plc-a:$plc_ip' '$rec'" ||
  fail "no plcSync from the PLC at $plc_ip within 60 s of its announcement"
echo "ok: the PLC that came up at $plc_ip was synced $((SECONDS - up_at)) s after it announced itself"
stop_service

# 2. Without CAP_NET_RAW: the PLC talked to this computer before the start, so the neighbour
#    table knows it.
"$plant" exec "$name-gw" ip neigh flush all
"$plant" exec "$name-h1" ip neigh flush all
"$plant" exec "$name-h1" node -e "require('net').connect(9, '10.83.0.1').on('error', () => process.exit(0))"
"$plant" exec "$name-gw" grep -q "^$plc_ip " /proc/net/arp || fail "the gateway's neighbour table does not list $plc_ip"
before=$(syncs)
start_service "$work/service2.log" setpriv --bounding-set -net_raw
wait_for 60 grep -qx 'Hosts that show life are opened first: neighbour table read, ARP traffic not watched: the service lacks CAP_NET_RAW.' \
  "$work/service2.log" || fail "no line saying that ARP traffic is not watched"
started_at=$SECONDS
wait_for 60 bash -c "(( \$(grep -c 'urn:edge-test:plc-a:$plc_ip' '$rec') > $before ))" ||
  fail "no plcSync from the PLC at $plc_ip within 60 s without CAP_NET_RAW"
echo "ok: without CAP_NET_RAW the PLC the neighbour table knew was synced $((SECONDS - started_at)) s after the start"
stop_service
echo "ok: SIGINT ended plc_service with status 130"
