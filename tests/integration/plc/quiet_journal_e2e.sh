#!/bin/bash
# plc_quiet_unreachable end to end: a /24 plant (tests/support/netns/plant.sh, needs root) with one
# PLC (node-opcua, fixture plc_a.json) at .20 among 253 silent addresses (the gateway's own
# address refuses, the others get no ARP answer). Two plc_service processes run side by side in
# the gateway for two minutes against one recording Socket.IO peer, one with the key and one
# without; then one SIGINT each. It shows:
# - without the key, exactly the lines the service has always printed: each silent address says
#   "Connection error: ... Reconnecting in Ns..." for each of its attempts (5, 10, 20, 40, 60 s
#   within the two minutes), and "Task removed from registry." as its last line at the stop;
# - with the key, a silent address prints each failure text once, and no line at the stop,
#   where one line says "253 silent addresses stopped."; the
#   PLC keeps all its lines; both services sync the PLC;
# - the lines of each minute, printed as the figures of the journal with and without the key.
# The two minutes are real time: the back-off is the service's own (5 s doubling to 60 s).
#
# Usage: quiet_journal_e2e.sh <plant.sh> <plc_service> <source dir>. Exit 77 (skipped) without
# namespaces. The plant is removed on every way out.
set -euo pipefail
export LC_ALL=C
source "$(dirname "$0")/../../support/netns/e2e_harness.sh"
e2e_time_limit 260 "$0" "$@"
plant=$1
service=$2
root=$3
name="qj$$"
prefix="10.79.0"
plc_ip="$prefix.20"
e2e_begin "$plant" "$name" qj quiet_journal_e2e
run_seconds=125

fail() {
  echo "FAIL: $*" >&2
  local f
  for f in opc.log sink.log; do
    [[ -f $work/$f ]] && { echo "--- $f" >&2; tail -n 20 "$work/$f" >&2; }
  done
  for f in quiet loud; do
    [[ -f $work/$f.log ]] && { echo "--- $f.log (without silent addresses' lines)" >&2; grep -v 'Connection error\|Task removed\|Task cancelled' "$work/$f.log" | tail -n 30 >&2; }
  done
  exit 1
}
stamp() { # stamp <fifo> <file>: every line with the time it came
  mkfifo "$1"
  perl -MTime::HiRes=time -ne '$| = 1; printf "%.3f %s", time, $_' <"$1" >"$2" &
  pids+=($!)
  stampers+=($!)
}
stampers=()

"$plant" up "$name" "$prefix" 1
e2e_start_plc "$root" "$name-h1" "$plc_ip" "$work/opc.log" --change-every-ms 1000
e2e_start_sink "$root"
port=$sink_port
printf '{"server_url":"http://127.0.0.1:%s","ioControllerId":"quiet","plc_quiet_unreachable":true}' "$port" >"$work/quiet.json"
printf '{"server_url":"http://127.0.0.1:%s","ioControllerId":"loud"}' "$port" >"$work/loud.json"

declare -A spid
t_start=$(perl -MTime::HiRes=time -e 'printf "%.3f", time')
for mode in quiet loud; do
  stamp "$work/$mode.fifo" "$work/$mode.log"
  "$plant" exec "$name-gw" "$service" --config "$work/$mode.json" >"$work/$mode.fifo" 2>&1 &
  spid[$mode]=$!
  pids+=($!)
done
synced() { [[ $(grep -c "\"name\":\"ioController:plcSync\".*urn:edge-test:plc-a:$plc_ip" "$rec" 2>/dev/null || true) -ge 2 ]]; }
wait_for 60 synced || fail "the PLC was not synced by both services"
while perl -MTime::HiRes=time -e "exit(time - $t_start < $run_seconds ? 0 : 1)"; do sleep 1; done
for mode in quiet loud; do kill -INT "${spid[$mode]}"; done
for mode in quiet loud; do
  rc=0
  wait "${spid[$mode]}" || rc=$?
  [[ $rc -eq 130 ]] || fail "$mode: exit status $rc after the interrupt, wanted 130"
done
for p in "${stampers[@]}"; do wait "$p" || true; done
echo "ok: both services synced the PLC and ended with status 130 after the interrupt"

# Lines per minute from the start, and at the stop (from the closing line on).
figures() { # <log>
  awk -v t0="$t_start" '
    { line = substr($0, length($1) + 2) }
    line == "Disconnected. Stopping all processes..." { stopping = 1 }
    stopping { stop++; next }
    { m = int(($1 - t0) / 60); per[m]++ }
    END { printf "first minute %d, second minute %d, at the stop %d", per[0], per[1], stop }' "$1"
}
echo "lines without plc_quiet_unreachable: $(figures "$work/loud.log")"
echo "lines with plc_quiet_unreachable:    $(figures "$work/quiet.log")"

# Without the key: nothing but the lines the service has always printed, each silent address
# with one failure line for each attempt and its removal line last.
problems=$(awk -v prefix="$prefix" -v plc="$plc_ip" '
  function problem(text) { if (bad++ < 10) print text }
  { line = substr($0, length($1) + 2) }
  line == "" { next }  # the blank line that comes before "[+] Found ..."
  line ~ /^(Attempting initial connection\.\.\.|Connected! SID: .+|Scanning subnet: [0-9.]+\/24\.\.\.|\[\+\] Found 254 IPs in range|Disconnected\. Stopping all processes\.\.\.)$/ { next }
  !match(line, /^\[[0-9.]+\] /) { problem("a line of no device task: " line); next }
  {
    ip = substr(line, 2, RLENGTH - 3); rest = substr(line, RLENGTH + 1)
    last[ip] = rest
    if (rest == "Task cancelled." || rest == "Task removed from registry.") { if (rest ~ /removed/) removed[ip]++; next }
    if (ip == plc) {
      if (rest !~ /^(Connected successfully\.|Browsing address space for variables\.\.\.|Found [0-9]+ variable\(s\)\.|Subscription active\. Monitoring\.\.\.)$/)
        problem("PLC line: " line)
      next
    }
    if (!match(rest, /^Connection error: .+\. Reconnecting in [0-9]+s\.\.\.$/)) { problem("silent address line: " line); next }
    sub(/^.* Reconnecting in /, "", rest); sub(/s\.\.\.$/, "", rest)
    seq[ip] = seq[ip] (seq[ip] == "" ? "" : ",") rest
  }
  END {
    for (h = 1; h <= 254; h++) {
      ip = prefix "." h
      if (removed[ip] != 1 || last[ip] != "Task removed from registry.") problem(ip ": no removal line last")
      if (ip != plc && seq[ip] !~ /^5,10,20,40,60(,60)*$/) problem(ip ": attempts with delays " seq[ip] ", wanted 5,10,20,40,60")
    }
    exit bad > 0
  }' "$work/loud.log") || fail "without the key:"$'\n'"$problems"
echo "ok: without the key every line is the service's usual one: each silent address printed its 5 attempts and its removal"

# With the key: a silent address repeats no failure text and stops without a line; the PLC keeps
# its lines; one count line after the closing line.
problems=$(awk -v prefix="$prefix" -v plc="$plc_ip" '
  function problem(text) { if (bad++ < 10) print text }
  { line = substr($0, length($1) + 2) }
  line == "Disconnected. Stopping all processes..." { closing = NR; next }
  line ~ /silent addresses stopped\.$/ { summary = line; summary_at = NR; next }
  !match(line, /^\[[0-9.]+\] /) { next }
  {
    ip = substr(line, 2, RLENGTH - 3); rest = substr(line, RLENGTH + 1)
    if (ip == plc) { plc_lines[rest]++; next }
    if (rest !~ /^Connection error: /) { problem("silent address line: " line); next }
    text = rest; sub(/ Reconnecting in [0-9]+s\.\.\.$/, "", text)
    if (seen[ip, text]++) problem(ip ": the same failure text twice: " rest)
    failures[ip]++; all++
  }
  END {
    for (h = 1; h <= 254; h++) {
      ip = prefix "." h
      if (ip != plc && failures[ip] < 1) problem(ip ": no failure line at all")
    }
    if (summary != "253 silent addresses stopped.") problem("count line: \"" summary "\"")
    if (!closing || summary_at < closing) problem("the count line does not follow the closing line")
    if (plc_lines["Subscription active. Monitoring..."] != 1 || plc_lines["Task removed from registry."] != 1)
      problem("the PLC lost its lines")
    if (!bad) { for (k in failures) if (failures[k] > most) most = failures[k]; printf "%d failure lines of silent addresses, at most %d per address\n", all, most }
    exit bad > 0
  }' "$work/quiet.log") || fail "with the key:"$'\n'"$problems"
echo "ok: with the key each silent address printed each failure text once ($problems), and one line counted 253 silent stops"
