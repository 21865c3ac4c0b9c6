#!/bin/bash
# plc_service end to end in a little plant network (tests/support/netns/plant.sh, needs root).
#
# The plant: a /24 with three OPC UA servers (node-opcua, fixtures plc_a/b/c.json: different
# namespace arrays and address spaces, values changing every 200 ms) on hosts .20, .21 and .22,
# a docker0 bridge in the gateway that subnet discovery must pass over, and plc_service in the
# gateway namespace with a recording Socket.IO server on the gateway's loopback. It shows:
# - one scan of the /24 and one device task for each of its 254 addresses;
# - one plcSync per PLC (one per session, at once; a further one only after the 60 s sync
#   period), with its plcId (first "urn:" namespace, ":", address) and its tags, and the value
#   changes of every PLC as plcEvent, each value in its type's JSON form;
# - the other 251 addresses only fail and back off (5, 10, 20 ... s), disturbing nothing;
# - PLC B killed and started again is found again by its own task (a second plcSync for B
#   only), while A and C keep sending;
# - one SIGINT: "Disconnected. Stopping all processes..." first, then for each task
#   "Task cancelled." where the interrupt found it inside an attempt (not in a back-off wait)
#   and "Task removed from registry." as its last line; exit status 130 within 5 s.
#
# Usage: plant_e2e.sh <plant.sh> <plc_service> <source dir>. Exit 77 (skipped) without namespaces.
# The plant is removed on every way out: success, failure, SIGINT, SIGTERM, and the script's own
# time limit (it runs itself under `timeout`, which sends SIGTERM long before ctest's TIMEOUT
# would kill it outright). A plant left behind by a run killed with SIGKILL is removed by the
# next run.
set -euo pipefail
export LC_ALL=C
source "$(dirname "$0")/../../support/netns/e2e_harness.sh"
e2e_time_limit 200 "$0" "$@"
plant=$1
service=$2
root=$3
name="plc$$"
prefix="10.77.0"
e2e_begin "$plant" "$name" plc plant_e2e

fail() {
  echo "FAIL: $*" >&2
  local f
  for f in service.log opc_a.log opc_b.log opc_b2.log opc_c.log sink.log; do
    [[ -f $work/$f ]] || continue
    echo "--- $f" >&2
    tail -n 40 "$work/$f" >&2
  done
  exit 1
}
now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

# The three PLCs: letter, host number, fixture, plcId, the tags in catalogue order, and the
# JSON form of each changing variable's value.
a_ip=$prefix.20 b_ip=$prefix.21 c_ip=$prefix.22
declare -A plc_id=([a]="urn:edge-test:plc-a:$a_ip" [b]="urn:edge-test:plc-b:$b_ip" [c]="urn:edge-test:plc-c:$c_ip")
declare -A host=([a]=1 [b]=2 [c]=3)
declare -A tags=(
  [a]='"ns=2;s=PlcA.Speed/qorvan/Double/qorvan/Speed","ns=2;s=PlcA.Count/qorvan/Int32/qorvan/Count","ns=2;s=PlcA.Running/qorvan/Boolean/qorvan/Running","ns=2;s=PlcA.Name/qorvan/String/qorvan/Name"'
  [b]='"ns=3;s=Line2.Temperature/qorvan/Float/qorvan/Temperature","ns=3;s=Line2.Pieces/qorvan/UInt32/qorvan/Pieces","ns=2;s=Line2.Mode/qorvan/String/qorvan/Mode","ns=4;s=Line2.Alarm/qorvan/Boolean/qorvan/Alarm"'
  [c]='"ns=3;s=Packaging.Wrapper.Total/qorvan/UInt64/qorvan/Total","ns=3;s=Packaging.Wrapper.Level/qorvan/Float/qorvan/Level","ns=3;s=Packaging.Wrapper.Batch/qorvan/Int64/qorvan/Batch","ns=3;s=Packaging.Recipe/qorvan/String/qorvan/Recipe"'
)
# Tag key -> the form of its value's text in plcEvent as written on the wire. The static tags
# send their value once, when their monitored item is made.
number='-?(0|[1-9][0-9]*)\.[0-9]+(e[-+][0-9]+)?'
declare -A value_form=(
  ['ns=2;s=PlcA.Speed']="^$number\$" ['ns=2;s=PlcA.Count']='^-?[0-9]+$' ['ns=2;s=PlcA.Running']='^(true|false)$'
  ['ns=2;s=PlcA.Name']='^"press 1"$'
  ['ns=3;s=Line2.Temperature']="^$number\$" ['ns=3;s=Line2.Pieces']='^[0-9]+$' ['ns=2;s=Line2.Mode']='^"(auto|tick [0-9]+)"$'
  ['ns=4;s=Line2.Alarm']='^false$'
  ['ns=3;s=Packaging.Wrapper.Total']='^(18446744073709551[0-9]{3}|[0-9]{1,3})$' ['ns=3;s=Packaging.Wrapper.Level']="^$number\$"
  ['ns=3;s=Packaging.Wrapper.Batch']='^-?[0-9]+$' ['ns=3;s=Packaging.Recipe']='^""$'
)
# The part of an event key that tells which PLC sent it.
declare -A key_part=([a]="s=PlcA." [b]="s=Line2." [c]="s=Packaging.")

start_plc() { # start_plc <letter> <log name>
  local k=${host[$1]}
  "$plant" exec "$name-h$k" node "$root/tests/peers/opcua_server.js" --fixture "$root/tests/fixtures/opcua/plc_$1.json" \
    --host "$prefix.$((19 + k))" --port 4840 --no-stdin --change-every-ms 200 >"$work/$2" 2>&1 &
  pids+=($!)
}

# The recorder's lines carry the time they came, like the service's (see below).
# Records as tab-separated lines: record number, event name, payload text.
events() { cut -d' ' -f2- "$rec" | jq -r 'select(.type == "event") | [input_line_number, .name, .text] | @tsv'; }
syncs_of() { # the payload texts of the plcSyncs of <letter>
  events | awk -F'\t' -v id="\"plcId\":\"${plc_id[$1]}\"" '$2 == "ioController:plcSync" && index($3, id) { print $3 }'
}
count_syncs() { syncs_of "$1" | wc -l; }
# Every plcEvent as record number, key, and the value's text as written on the wire (64-bit
# integers keep all their digits); a payload of another shape shows as the key "malformed".
plc_events() {
  cut -d' ' -f2- "$rec" | jq -r 'select(.type == "event" and .name == "ioController:plcEvent")
    | ((.text | capture("^\\{\"key\":(?<k>\"([^\"\\\\]|\\\\.)*\"),\"value\":(?<v>.*)\\}$")
        | [(.k | fromjson), .v]) // ["malformed", .text]) as $e
    | [input_line_number, $e[0], $e[1]] | @tsv'
}
events_of_after() { # key and value text of the plcEvents of <letter> after record number <n>
  plc_events | awk -F'\t' -v n="$2" -v part="${key_part[$1]}" '$1 > n && index($2, part) { print $2 "\t" $3 }'
}
has_events_after() { [[ $(events_of_after "$1" "$2" | wc -l) -ge "$3" ]]; }
has_syncs() { [[ $(count_syncs "$1") -ge "$2" ]]; }
log_has() { grep -qE "^[0-9.]+ $1" "$log"; }
records() { wc -l <"$rec"; }

# Lines of the service and of the recorder with the time they came, so that the interrupt can
# be set against each task's last back-off wait, and each plcSync against its session.
stamp() { # stamp <fifo> <file>
  mkfifo "$1"
  perl -MTime::HiRes=time -ne '$| = 1; printf "%.3f %s", time, $_' <"$1" >"$2" &
  pids+=($!)
  stamper=$!
}

"$plant" up "$name" "$prefix" 3
for plc in a b c; do start_plc "$plc" "opc_$plc.log"; done
b_pid=${pids[1]}
stamp "$work/rec.fifo" "$rec"
"$plant" exec "$name-gw" node "$root/tests/integration/plc/raw_sio_peer.js" --record "$work/rec.fifo" >"$work/sink.log" 2>&1 &
pids+=($!)
for plc in a b c; do
  wait_for 120 grep -q '^LISTENING' "$work/opc_$plc.log" || fail "the OPC UA server of PLC $plc did not start"
done
wait_for 30 grep -q '^LISTENING' "$work/sink.log" || fail "the Socket.IO peer did not start"
port=$(sed -n 's/^LISTENING //p' "$work/sink.log")
printf '{"server_url":"http://127.0.0.1:%s","ioControllerId":"plant-test"}' "$port" >"$work/ioconfig.json"

stamp "$work/service.fifo" "$log"
t_start=$(now)
"$plant" exec "$name-gw" "$service" --config "$work/ioconfig.json" >"$work/service.fifo" 2>&1 &
spid=$!
pids+=($spid)

# One plcSync per PLC, then value changes from each.
for plc in a b c; do
  wait_for 60 has_syncs "$plc" 1 || fail "no plcSync for PLC $plc (${plc_id[$plc]})"
done
t_synced=$(now)
echo "ok: all three PLCs synced $(elapsed "$t_start" "$t_synced") s after the start"
for plc in a b c; do
  wait_for 20 has_events_after "$plc" 0 6 || fail "no value changes from PLC $plc"
done
# Every silent address gives up its first attempt (no ARP answer). The kernel fails the
# unanswered neighbours in waves of about 80 every 3 s, so on a /24 the last of them need 10 s
# or more.
silent_failed() {
  grep -E "^[0-9.]+ \[$prefix\.[0-9]+\] (Connection error|OPC UA status error): " "$log" |
    awk -v a="$a_ip" -v b="$b_ip" -v c="$c_ip" '{ ip = substr($2, 2, length($2) - 2) }
      ip != a && ip != b && ip != c { seen[ip] = 1 }
      END { n = 0; for (ip in seen) n++; exit n < 251 }'
}
wait_for 40 silent_failed || fail "not every silent address has given up its first attempt"

# PLC B stops (its server is killed) and comes back on the same address.
before_kill=$(records)
t_kill=$(now)
{
  kill -KILL "$b_pid"
  wait "$b_pid" || true
} 2>/dev/null # no job notice for the kill
wait_for 30 log_has "\[$b_ip\] (Received bad StatusChangeNotification|Connection error|OPC UA status error)" ||
  fail "the loss of PLC B was not noticed"
start_plc b opc_b2.log
wait_for 120 grep -q '^LISTENING' "$work/opc_b2.log" || fail "PLC B did not start again"
wait_for 75 has_syncs b 2 || fail "PLC B was not synced again after its restart"
after_resync=$(records)
echo "ok: PLC B killed, started again and synced again after $(elapsed "$t_kill" "$(now)") s"
wait_for 20 has_events_after b "$after_resync" 3 || fail "no value changes from PLC B after its restart"
for plc in a c; do
  has_events_after "$plc" "$before_kill" 6 || fail "PLC $plc stopped sending while B was away"
done

# The interrupt.
t_int=$(now)
kill -INT "$spid"
stopped() { grep -q '^State:.*Z' "/proc/$spid/status" 2>/dev/null || [[ ! -e /proc/$spid ]]; }
wait_for 5 stopped || fail "plc_service still runs 5 s after the interrupt"
t_stop=$(now)
rc=0
wait "$spid" || rc=$?
wait "$stamper" || true
[[ $rc -eq 130 ]] || fail "exit status $rc after the interrupt, wanted 130"
echo "ok: SIGINT ended plc_service with status 130 in $(elapsed "$t_int" "$t_stop") s"

# The events on the wire.
for plc in a b c; do
  expected="{\"tags\":[${tags[$plc]}],\"plcId\":\"${plc_id[$plc]}\"}"
  while IFS= read -r sync; do
    [[ $sync == "$expected" ]] || fail "plcSync of PLC $plc: $sync, wanted $expected"
  done < <(syncs_of "$plc")
done
# Sessions and plcSyncs in time order: each session sends one plcSync at once and a further one
# only after a whole sync period (60 s, in case the run is that slow).
problems=$({
  awk '$3 == "Connected" && $4 == "successfully." { gsub(/[][]/, "", $2); print $1, $2, "session" }' "$log"
  sed -n 's/^\([0-9.]*\) .*"name":"ioController:plcSync".*plcId\\":\\"[^\\]*:\([0-9.]*\)\\".*/\1 \2 sync/p' "$rec"
} | sort -n -k1,1 | awk -v a="$a_ip" -v b="$b_ip" -v c="$c_ip" '
  function problem(text) { print text; bad++ }
  $3 == "session" { sessions[$2]++; last[$2] = ""; next }
  !sessions[$2] { problem("plcSync for " $2 " outside a session"); next }
  last[$2] == "" { synced[$2]++ }
  last[$2] != "" && $1 - last[$2] < 59 { problem(sprintf("%s: two plcSyncs %.1f s apart in one session", $2, $1 - last[$2])) }
  { last[$2] = $1 }
  END {
    if (synced[a] != 1 || synced[c] != 1 || synced[b] != 2)
      problem("sessions synced: " synced[a] + 0 " for A, " synced[b] + 0 " for B, " synced[c] + 0 " for C; wanted 1, 2, 1")
    exit bad > 0
  }') || fail "plcSyncs:"$'\n'"$problems"
all_events=$(plc_events)
for key in "${!value_form[@]}"; do
  awk -F'\t' -v key="$key" '$2 == key { found = 1 } END { exit !found }' <<<"$all_events" || fail "no plcEvent for $key"
done
while IFS=$'\t' read -r _ key value; do
  [[ -n ${value_form[$key]:-} ]] || fail "plcEvent for an unknown tag: $key $value"
  [[ $value =~ ${value_form[$key]} ]] || fail "plcEvent $key with value $value"
done <<<"$all_events"
[[ $(grep -c '"type":"event"' "$rec" || true) -eq $(grep -c '"name":"ioController:plc\(Sync\|Event\)"' "$rec" || true) ]] ||
  fail "events other than plcSync and plcEvent were sent"
[[ $(grep -c '"type":"connect"' "$rec") -eq 1 ]] || fail "the link connected more than once"
grep -q '"type":"connect","auth":{"ioControllerId":"plant-test"}' "$rec" || fail "unexpected auth: $(grep connect "$rec")"
echo "ok: one plcSync for A and C, two for B (restarted), with their plcIds and tags; value changes from all three"

# The console.
count() { grep -cE "^[0-9.]+ $1" "$log" || true; }
[[ $(count "Scanning subnet: ") -eq 1 && $(count "Scanning subnet: $prefix\.0/24\.\.\.$") -eq 1 ]] ||
  fail "not one scan of $prefix.0/24"
[[ $(count "\[\+\] Found 254 IPs in range$") -eq 1 ]] || fail "no count line for 254 addresses"
problems=$(awk -v prefix="$prefix" -v tint="$t_int" -v plcs="$a_ip $b_ip $c_ip" '
  function problem(text) { print text; bad++ }
  BEGIN { split(plcs, p, " "); for (i in p) is_plc[p[i]] = 1 }
  {
    t = $1; line = substr($0, length($1) + 2)
    if (line == "Disconnected. Stopping all processes...") { disconnected++; disc_at = NR; next }
    if (!match(line, /^\[[0-9.]+\] /)) next
    ip = substr(line, 2, RLENGTH - 3)
    n[ip]++; text[ip, n[ip]] = substr(line, RLENGTH + 1); at[ip, n[ip]] = t; row[ip, n[ip]] = NR
  }
  END {
    if (disconnected != 1) problem(disconnected + 0 " closing lines")
    for (ip in n) {
      hosts++
      if (index(ip, prefix ".") != 1) problem("line of a stranger: " ip)
    }
    if (hosts != 254) problem(hosts " addresses printed lines, wanted 254")
    for (h = 1; h <= 254; h++) {
      ip = prefix "." h; k = n[ip]
      if (text[ip, k] != "Task removed from registry.") { problem(ip ": last line is \"" text[ip, k] "\""); continue }
      if (row[ip, k] < disc_at) problem(ip ": registry line before the closing line")
      registry = cancelled = connected = failures = 0; delay = 5; last_before = 0
      for (i = 1; i <= k; i++) {
        s = text[ip, i]
        if (row[ip, i] < disc_at) last_before = i
        if (s == "Task removed from registry.") registry++
        else if (s == "Task cancelled.") {
          cancelled++
          if (i != k - 1) problem(ip ": \"Task cancelled.\" is not followed by the registry line")
          if (row[ip, i] < disc_at) problem(ip ": cancelled before the closing line")
        } else if (s == "Connected successfully.") connected++
        else if (!is_plc[ip]) {
          # Refused, unreachable, or no answer within the request time-out (the OPC UA client
          # reports that one as BadTimeout): which one depends on how long ARP takes.
          if (s !~ /^(Connection error|OPC UA status error): .*\. Reconnecting in [0-9]+s\.\.\.$/) { problem(ip ": " s); continue }
          failures++
          w = s; sub(/.*Reconnecting in /, "", w); sub(/s\.\.\.$/, "", w)
          if (w + 0 != delay) problem(ip ": waits " w " s, wanted " delay)
          delay = delay * 2 > 60 ? 60 : delay * 2
        } else if (ip != prefix ".21" && s ~ /(error|Reconnect|reconnect)/) problem(ip ": " s)
      }
      if (registry != 1) problem(ip ": " registry " registry lines")
      if (is_plc[ip]) {
        if (connected != (ip == prefix ".21" ? 2 : 1)) problem(ip ": connected " connected " times")
        if (!cancelled) problem(ip ": no \"Task cancelled.\" for a task inside its session")
        continue
      }
      if (connected) problem(ip ": connected")
      if (!failures) problem(ip ": no failure line")
      # Inside a back-off wait at the interrupt: no "Task cancelled.".
      s = text[ip, last_before]
      if (s ~ /Reconnecting in [0-9]+s\.\.\.$/) {
        w = s; sub(/.*Reconnecting in /, "", w); sub(/s\.\.\.$/, "", w)
        if (tint < at[ip, last_before] + w - 0.5) {
          waiting++
          if (cancelled) problem(ip ": \"Task cancelled.\" although it was waiting to reconnect")
        }
      }
      if (cancelled) inside++
    }
    if (waiting < 1) problem("no task was in a back-off wait at the interrupt")
    printf "summary: %d tasks in a back-off wait and %d other silent ones inside an attempt at the interrupt\n", waiting, inside
    exit bad > 0
  }' "$log") || fail "console lines:"$'\n'"$problems"
echo "ok: 254 tasks each ended with its registry line after the closing line; ${problems#summary: }"
echo "ok: the 251 addresses without a PLC only failed and backed off (5, 10, ... s)"
