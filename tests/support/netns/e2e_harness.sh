# Shared harness of the end-to-end scripts that run a program in a plant of network namespaces
# (plant.sh). Source it, then:
#   e2e_time_limit <seconds> "$0" "$@"   runs the script again under `timeout` (SIGTERM long before
#                                       ctest's own time-out would kill it outright)
#   e2e_begin <plant.sh> <name> <stale pattern> <script name>
#                                       exits 77 (skipped) without root or namespaces; removes the
#                                       plants of earlier runs killed outright (<stale pattern>
#                                       is the plant name's prefix before the run's pid); makes
#                                       $work, $log, $rec and the array pids; the plant and every
#                                       process in pids are removed on every way out
#   wait_for <seconds> <command...>      polls the command every 0.1 s
#   e2e_start_sink <root>                the recording Socket.IO peer in <name>-gw, recording to
#                                       $rec; waits for it and sets $sink_port
#   e2e_start_plc <root> <ns> <ip> <log> [options...]
#                                       the OPC UA test server with plc_a.json in namespace <ns>
#                                       on <ip>:4840; waits until it listens
# The script defines fail() itself (which logs it shows differs).

e2e_time_limit() {
  local seconds=$1
  shift
  limit_seconds=$seconds
  if [[ -z ${EDGE_E2E_LIMITED:-} ]]; then
    export EDGE_E2E_LIMITED=1
    exec timeout --foreground --kill-after=15 "$seconds" "$@"
  fi
}

e2e_begin() {
  e2e_plant=$1 e2e_name=$2
  local stale=$3 script=$4 old
  if [[ $(id -u) -ne 0 ]]; then
    echo "skipped: network namespaces need root"
    exit 77
  fi
  if ! ip netns add "$e2e_name-gw" 2>/dev/null; then
    echo "skipped: cannot create network namespaces here"
    exit 77
  fi
  ip netns delete "$e2e_name-gw"
  ip netns list | sed -n "s/^$stale\([0-9][0-9]*\)-gw\( .*\)\{0,1\}\$/\1/p" | while read -r old; do
    grep -qs "$script" "/proc/$old/cmdline" || "$e2e_plant" down "$stale$old"
  done

  work=$(mktemp -d)
  log="$work/service.log"
  rec="$work/rec.jsonl"
  pids=()
  trap e2e_cleanup EXIT
  trap 'echo "FAIL: interrupted" >&2; exit 130' INT
  trap 'echo "FAIL: terminated (time limit of ${limit_seconds}s?)" >&2; exit 143' TERM
}

e2e_cleanup() {
  trap '' INT TERM
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$e2e_plant" down "$e2e_name"
  wait 2>/dev/null || true
  rm -rf "$work"
}

wait_for() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

e2e_start_sink() {
  local root=$1
  "$e2e_plant" exec "$e2e_name-gw" node "$root/tests/integration/plc/raw_sio_peer.js" --record "$rec" \
    >"$work/sink.log" 2>&1 &
  pids+=($!)
  wait_for 30 grep -q '^LISTENING' "$work/sink.log" || fail "the Socket.IO peer did not start"
  sink_port=$(sed -n 's/^LISTENING //p' "$work/sink.log")
}

e2e_start_plc() {
  local root=$1 ns=$2 ip=$3 out=$4
  shift 4
  "$e2e_plant" exec "$ns" node "$root/tests/peers/opcua_server.js" --fixture "$root/tests/fixtures/opcua/plc_a.json" \
    --host "$ip" --port 4840 --no-stdin "$@" >"$out" 2>&1 &
  pids+=($!)
  wait_for 120 grep -q '^LISTENING' "$out" || fail "the OPC UA server did not start"
}
