#!/bin/bash
# A little plant network in network namespaces, for end-to-end tests (needs root).
#
#   plant.sh up <name> <prefix> <n-hosts>   e.g. plant.sh up e2e 10.77.5 3
#   plant.sh down <name>                    removes every namespace of the plant; idempotent
#   plant.sh exec <namespace> <cmd> [args...]
#
# "up" creates:
#   <name>-gw      the gateway: bridge br0 with <prefix>.1/24, and an empty bridge docker0 with
#                  172.17.0.1/16, the way a computer running Docker looks to subnet discovery
#                  (Docker's docker0 is a bridge too; the dummy link type may be missing from
#                  the kernel, a bridge never is where veth pairs work)
#   <name>-h<k>    host k = 1..n: eth0 with <prefix>.<19+k>/24 (.20, .21, ...) plugged into br0
#                  through a veth pair, default route via <prefix>.1
# Loopback is up in every namespace. Every link is created inside the plant's namespaces, so
# the root namespace's interfaces and routes are never touched. Prints nothing on success.
set -euo pipefail

usage() {
  echo "usage: $0 up <name> <prefix e.g. 10.77.0> <n-hosts> | down <name> | exec <namespace> <cmd> [args...]" >&2
  exit 2
}

# Namespaces that belong to plant <name>: <name>-gw and <name>-h<k>.
plant_namespaces() {
  local name=$1 ns
  ip netns list | while read -r ns _; do
    case "$ns" in
      "$name-gw") echo "$ns" ;;
      "$name"-h*) [[ ${ns#"$name"-h} =~ ^[0-9]+$ ]] && echo "$ns" ;;
    esac
  done
  return 0
}

down() {
  local name=$1 ns
  for ns in $(plant_namespaces "$name"); do
    ip netns delete "$ns" 2>/dev/null || true
  done
}

up() {
  local name=$1 prefix=$2 hosts=$3
  [[ $name =~ ^[A-Za-z0-9_.-]+$ ]] || { echo "plant name must be letters, digits, '_', '.', '-'" >&2; exit 2; }
  [[ $prefix =~ ^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$ ]] || { echo "prefix must be three octets, e.g. 10.77.0" >&2; exit 2; }
  local o
  for o in "${BASH_REMATCH[@]:1}"; do ((o <= 255)) || { echo "octet $o is above 255" >&2; exit 2; }; done
  [[ $hosts =~ ^[0-9]+$ ]] && ((hosts <= 200)) || { echo "n-hosts must be 0..200" >&2; exit 2; }

  # A half-built plant is removed again, so a failed "up" leaves nothing behind.
  trap 'down "$name"' ERR
  down "$name"

  local gw="$name-gw"
  ip netns add "$gw"
  ip -n "$gw" link set lo up
  ip -n "$gw" link add br0 type bridge
  ip -n "$gw" addr add "$prefix.1/24" dev br0
  ip -n "$gw" link set br0 up
  ip -n "$gw" link add docker0 type bridge
  ip -n "$gw" addr add 172.17.0.1/16 dev docker0
  ip -n "$gw" link set docker0 up

  local k ns
  for ((k = 1; k <= hosts; k++)); do
    ns="$name-h$k"
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip -n "$gw" link add "vh$k" type veth peer name eth0 netns "$ns"
    ip -n "$gw" link set "vh$k" master br0
    ip -n "$gw" link set "vh$k" up
    ip -n "$ns" addr add "$prefix.$((19 + k))/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" route add default via "$prefix.1"
  done
  trap - ERR
}

[[ $# -ge 1 ]] || usage
case "$1" in
  up)
    [[ $# -eq 4 ]] || usage
    up "$2" "$3" "$4"
    ;;
  down)
    [[ $# -eq 2 ]] || usage
    down "$2"
    ;;
  exec)
    [[ $# -ge 3 ]] || usage
    ns=$2
    shift 2
    exec ip netns exec "$ns" "$@"
    ;;
  *)
    usage
    ;;
esac
