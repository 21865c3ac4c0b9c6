#!/bin/bash
# plc_service on a network wider than /16, end to end in a plant of network namespaces
# (tests/support/netns/plant.sh, needs root).
#
# The gateway's br0 holds 10.20.30.41/8, so the routing table lists the subnet as
# "10.0.0.0/8 dev br0 proto kernel scope link src 10.20.30.41". One PLC (node-opcua, fixture
# plc_a.json) answers on 10.20.0.20, in the /16 that holds the computer's own address but not
# in the network's first /16. It shows:
# - the scan line keeps the subnet text as the routing table wrote it (10.0.0.0/8);
# - the narrowing line names the block of the own address (10.20.0.0/16), and its 65536
#   addresses become device tasks;
# - the PLC there is found: a plcSync with its plcId arrives;
# - SIGINT ends the service with status 130.
# So that a pass over the 65536 addresses takes seconds, not the 13 minutes of ARP time-outs,
# the gateway has an unreachable route for 10.20.0.0/16 and a link route for 10.20.0.0/24 (the
# PLC's): a connection to a silent address fails at once. Neither route is one that subnet
# discovery takes.
#
# Usage: wide_subnet_e2e.sh <plant.sh> <plc_service> <source dir>. Exit 77 (skipped) without
# namespaces. The plant is removed on every way out.
set -euo pipefail
export LC_ALL=C
source "$(dirname "$0")/../../support/netns/e2e_harness.sh"
e2e_time_limit 200 "$0" "$@"
plant=$1
service=$2
root=$3
name="wide$$"
e2e_begin "$plant" "$name" wide wide_subnet_e2e

fail() {
  echo "FAIL: $*" >&2
  local f
  for f in opc.log sink.log; do
    [[ -f $work/$f ]] && { echo "--- $f" >&2; tail -n 20 "$work/$f" >&2; }
  done
  [[ -f $log ]] && { echo "--- service.log (without connection errors)" >&2; grep -v 'Connection error' "$log" | tail -n 40 >&2; }
  exit 1
}

plc_ip=10.20.0.20
"$plant" up "$name" 10.20 1 8 10.20.30.41
"$plant" exec "$name-gw" ip route add unreachable 10.20.0.0/16
"$plant" exec "$name-gw" ip route add 10.20.0.0/24 dev br0 src 10.20.30.41
routes=$("$plant" exec "$name-gw" ip route)
grep -q '^10\.0\.0\.0/8 dev br0 proto kernel scope link src 10\.20\.30\.41' <<<"$routes" ||
  fail "the gateway lists no kernel route 10.0.0.0/8 with src 10.20.30.41:"$'\n'"$routes"

e2e_start_plc "$root" "$name-h1" "$plc_ip" "$work/opc.log" --change-every-ms 200
e2e_start_sink "$root"
port=$sink_port
printf '{"server_url":"http://127.0.0.1:%s","ioControllerId":"wide-test"}' "$port" >"$work/ioconfig.json"

"$plant" exec "$name-gw" "$service" --config "$work/ioconfig.json" >"$log" 2>&1 &
spid=$!
pids+=($spid)

synced() { grep -q "\"name\":\"ioController:plcSync\".*urn:edge-test:plc-a:$plc_ip" "$rec" 2>/dev/null; }
wait_for 150 synced || fail "no plcSync from the PLC at $plc_ip"
echo "ok: the PLC at $plc_ip in 10.20.0.0/16 was found and synced"

grep -qx 'Scanning subnet: 10.0.0.0/8...' "$log" || fail "no scan line with the listing's text 10.0.0.0/8"
grep -qx 'Subnet 10.0.0.0/8 is wider than /16: scanning 10.20.0.0/16 only' "$log" ||
  fail "no narrowing line naming 10.20.0.0/16: $(grep '^Subnet' "$log" || true)"
grep -qx '\[+\] Found 65536 IPs in range' "$log" || fail "no count line for 65536 addresses"
grep -q "^\[$plc_ip\] Connected successfully\.$" "$log" || fail "no session line for $plc_ip"
grep -qE '^\[10\.0\.[0-9]+\.[0-9]+\] ' "$log" && fail "tasks for the network's first /16 were started"
echo "ok: 10.0.0.0/8 scanned as 10.20.0.0/16 (65536 device tasks)"

kill -INT "$spid"
rc=0
wait "$spid" || rc=$?
[[ $rc -eq 130 ]] || fail "exit status $rc after the interrupt, wanted 130"
echo "ok: SIGINT ended plc_service with status 130"
