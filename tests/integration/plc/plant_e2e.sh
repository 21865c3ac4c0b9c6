#!/bin/bash
# plc_service in a little plant network (tests/support/netns/plant.sh, needs root): the service
# runs in the gateway namespace, finds the plant's /24 through `ip route` (passing over docker0),
# starts one device task for each of its 254 addresses, finds the OPC UA server on host 1,
# announces it, and on the interrupt ends every task with its registry line.
# Usage: plant_e2e.sh <plant.sh> <plc_service> <source dir>. Exit 77 (skipped) without namespaces.
set -euo pipefail
plant=$1
service=$2
root=$3

if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: network namespaces need root"
  exit 77
fi
name="plc$$"
prefix="10.78.$(($$ % 200))"
if ! ip netns add "$name-gw" 2>/dev/null; then
  echo "skipped: cannot create network namespaces here"
  exit 77
fi
ip netns delete "$name-gw"

work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$plant" down "$name"
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in service.log opc.log sink.log; do
    echo "--- $f" >&2
    tail -n 30 "$work/$f" >&2 || true
  done
  exit 1
}
wait_for() {  # wait_for <seconds> <command...>
  local limit=$1
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

"$plant" up "$name" "$prefix" 2
"$plant" exec "$name-h1" node "$root/tests/peers/opcua_server.js" --fixture "$root/tests/fixtures/opcua/plc_a.json" \
  --host "$prefix.20" --port 4840 --no-stdin >"$work/opc.log" 2>&1 &
pids+=($!)
"$plant" exec "$name-gw" node "$root/tests/integration/plc/raw_sio_peer.js" --record "$work/rec.jsonl" \
  >"$work/sink.log" 2>&1 &
pids+=($!)
wait_for 120 grep -q '^LISTENING' "$work/opc.log" || fail "the OPC UA server did not start"
wait_for 30 grep -q '^LISTENING' "$work/sink.log" || fail "the Socket.IO peer did not start"
port=$(sed -n 's/^LISTENING //p' "$work/sink.log")
printf '{"server_url":"http://127.0.0.1:%s","ioControllerId":"plant-test"}' "$port" >"$work/ioconfig.json"

"$plant" exec "$name-gw" "$service" --config "$work/ioconfig.json" >"$work/service.log" 2>&1 &
spid=$!
pids+=($spid)
wait_for 90 grep -q '"name":"ioController:plcSync"' "$work/rec.jsonl" || fail "no plcSync"
# The host without a server answers with a refusal; the silent addresses time out later.
wait_for 30 grep -q "^\[$prefix.21\] Connection error: " "$work/service.log" || fail "no line for $prefix.21"

kill -INT "$spid"
rc=0
wait "$spid" || rc=$?
[[ $rc -eq 130 ]] || fail "exit status $rc after the interrupt, wanted 130"

log="$work/service.log"
count() { grep -c -- "$1" "$log" || true; }
[[ $(count "^Scanning subnet: $prefix.0/24...$") -eq 1 ]] || fail "not one scan of $prefix.0/24"
[[ $(count "^Scanning subnet: ") -eq 1 ]] || fail "more than one scan"
[[ $(count "^\[+\] Found 254 IPs in range$") -eq 1 ]] || fail "no count line for 254 addresses"
[[ $(count "^\[$prefix.20\] Connected successfully.$") -ge 1 ]] || fail "no session to $prefix.20"
[[ $(count "\] Task removed from registry.$") -eq 254 ]] || fail "not 254 registry lines: $(count "\] Task removed from registry.$")"
for host in 1 20 21 254; do
  [[ $(count "^\[$prefix.$host\] Task removed from registry.$") -eq 1 ]] || fail "no registry line for $prefix.$host"
done
sync=$(grep '"name":"ioController:plcSync"' "$work/rec.jsonl" | head -n 1)
[[ $sync == *"\\\"plcId\\\":\\\"urn:edge-test:plc-a:$prefix.20\\\""* ]] || fail "unexpected plcSync: $sync"
[[ $sync == *"ns=2;s=PlcA.Speed/qorvan/Double/qorvan/Speed"* ]] || fail "plcSync without PlcA.Speed: $sync"
echo "ok: one scan of $prefix.0/24, 254 device tasks, plcSync for $prefix.20, all tasks ended"
