#!/bin/bash
# The one-command demo as a plant engineer runs it: started in a process group of its own like a
# terminal's foreground job, with the programs of the build under test. The collector must print
# all three kinds of event (the time to the first of each is reported); then one Ctrl+C (SIGINT
# to the whole group) must stop it promptly with status 130, both services stopping in order,
# and leave no namespace and no process behind.
# Usage: demo_test.sh <source root> <build folder>. Exit 77 (skipped) without root or namespaces.
set -euo pipefail
src=$1
build=$2

skip() {
  echo "skipped: $*"
  exit 77
}
[[ $(id -u) -eq 0 ]] || skip "network namespaces need root"
command -v node >/dev/null || skip "node is not installed"
[[ -d "$src/tests/peers/node_modules/node-opcua" ]] || skip "node test peers not installed (scripts/setup)"
plant="shipdemo$$"
ip netns add "$plant-probe" 2>/dev/null || skip "cannot create network namespaces here"
ip netns delete "$plant-probe"

# Every process the demo starts inherits this variable, whatever session or namespace it moves
# to: the leftover check looks for it rather than for program names other tests share.
tag="ship-demo-$$-$RANDOM"
out="$(mktemp /tmp/ship-demo.XXXXXX)"
pid=""

marked_processes() {
  local f p
  while read -r f; do
    p=${f#/proc/}
    p=${p%/environ}
    [[ $p == "$BASHPID" ]] || echo "$p $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null || true)"
  done < <(grep -lzx "EDGE_SHIP_RUN=$tag" /proc/[0-9]*/environ 2>/dev/null)
  return 0
}
plant_namespaces() {
  ip netns list | awk '{print $1}' | grep -E "^$plant-(gw|h[0-9]+)$" || true
}

# Whatever happens to the test, nothing of the demo stays behind.
finish() {
  local status=$?
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    kill -INT -- "-$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  local p
  for p in $(marked_processes | awk '{print $1}'); do kill -KILL "$p" 2>/dev/null || true; done
  "$src/tests/support/netns/plant.sh" down "$plant"
  rm -rf /tmp/edge-demo."$plant".*
  if ((status != 0 && status != 77)); then
    # Lines of device tasks that found nothing are many and alike: only the PLC's are kept.
    echo "---- demo output without the empty addresses' device tasks (last 80 lines)"
    grep -vE '^\[plc_service\] +\[10\.78\.0\.([0-9]|1[0-9]|[3-9][0-9]|2[1-9]|[1-2][0-9][0-9])\] ' "$out" | tail -n 80
  fi
  rm -f "$out"
}
trap finish EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Job control puts the demo in a process group of its own, as a shell does with a foreground job;
# env restores the default action of SIGINT, which a shell's background job would ignore (a
# signal ignored when bash starts cannot be trapped).
set -m
EDGE_BUILD_DIR="$build" EDGE_DEMO_PLANT="$plant" EDGE_SHIP_RUN="$tag" \
  env --default-signal=INT "$src/scripts/demo" --no-build >"$out" 2>&1 </dev/null &
pid=$!
set +m
start=$SECONDS

# The collector's event lines: "<hh:mm:ss.mmm>  <kind>  ...". The demo shows events within
# 30 s on a quiet machine; the wait allows a loaded one more and reports the figures.
limit=90
declare -A first_seen=()
while ((SECONDS - start < limit)); do
  for kind in plcSync plcEvent metrics; do
    if [[ -z ${first_seen[$kind]:-} ]] && grep -qE "^[0-9:.]{12}  $kind " "$out"; then
      first_seen[$kind]=$((SECONDS - start))
    fi
  done
  ((${#first_seen[@]} == 3)) && break
  kill -0 "$pid" 2>/dev/null || fail "the demo ended by itself"
  sleep 0.2
done
for kind in plcSync plcEvent metrics; do
  [[ -n ${first_seen[$kind]:-} ]] || fail "no $kind event within $limit s"
  echo "ok: first $kind after ${first_seen[$kind]} s$( ((first_seen[$kind] <= 30)) || echo " (slower than 30 s: a loaded machine?)")"
done
# The events hold what the services read: the PLC's tags and the machine's CPU figures.
grep -qE "^[0-9:.]{12}  plcEvent       \{.*\"key\":\"ns=[0-9]+;s=" "$out" || fail "a plcEvent without a string NodeId key"
grep -qE "^[0-9:.]{12}  plcSync        .* [1-9][0-9]* tags" "$out" || fail "a plcSync without tags"

# Ctrl+C: SIGINT to every process of the terminal's foreground group.
kill -INT -- "-$pid"
stop=$SECONDS
status=0
for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "the demo still runs 20 s after Ctrl+C"
wait "$pid" || status=$?
pid=""
echo "ok: stopped $((SECONDS - stop)) s after Ctrl+C"
[[ $status -eq 130 ]] || fail "exit status $status after Ctrl+C, wanted 130"

# One interrupt each: both services stop in order (a second one would cut that short), the
# PLC's device task leaves the registry, the collector counts what it received.
for svc in plc_service jetson_service; do
  grep -qE "^\[$svc\] +Disconnected\. Stopping all processes\.\.\.$" "$out" || fail "$svc did not stop in order"
done
grep -qE "^\[plc_service\] +\[10\.78\.0\.20\] Task removed from registry\.$" "$out" ||
  fail "the PLC's device task did not leave the registry"
grep -q "did not stop in time" "$out" && fail "the demo had to kill a process: $(grep 'did not stop in time' "$out")"
counts=$(grep -E '^collector: events received ' "$out") || fail "the collector did not stop in order"
for kind in plcSync plcEvent metrics; do
  [[ $counts =~ \"ioController:$kind\":[1-9] ]] || fail "collector counted no $kind: $counts"
done
echo "ok: $counts"
grep -qx "demo: nothing left behind" "$out" || fail "the demo did not finish its clean-up"

# Nothing left: no namespace of the demo's plant, no process it started (the line filters end
# with their service, give them a moment).
[[ -z $(plant_namespaces) ]] || fail "namespaces left behind: $(plant_namespaces | tr '\n' ' ')"
left=""
for _ in $(seq 20); do
  left=$(marked_processes)
  [[ -z $left ]] && break
  sleep 0.1
done
[[ -z $left ]] || fail "processes left behind: $left"
echo "ok: no namespace and no process left"
grep "^demo: simulated PLC listening" "$out" || true
