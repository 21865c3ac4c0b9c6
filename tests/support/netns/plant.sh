#!/bin/bash
# A little plant network in network namespaces, for end-to-end tests (needs root).
#
#   plant.sh up <name> <prefix> <n-hosts> [<length> [<gateway>]]
#                             e.g. plant.sh up e2e 10.77.5 3
#                                  plant.sh up big 10.80 3 16
#                                  plant.sh up wide 10.20 1 8 10.20.30.41
#   plant.sh down <name>      ends the processes still running in the plant's namespaces and
#                             removes every namespace of the plant; idempotent
#   plant.sh exec <namespace> <cmd> [args...]
#
# <length> is the subnet's prefix length, 24 (the default; <prefix> is three octets), 16 or 8
# (<prefix> is two octets, and the addresses below read <prefix>.0.1, <prefix>.0.20, ...).
# <gateway> puts the gateway on another address of the subnet than <prefix>.1.
# "up" creates:
#   <name>-gw      the gateway: bridge br0 with <prefix>.1/<length> (or <gateway>/<length>), and an empty bridge docker0
#                  with 172.17.0.1/16, the way a computer running Docker looks to subnet
#                  discovery (Docker's docker0 is a bridge too; the dummy link type may be missing
#                  from the kernel, a bridge never is where veth pairs work)
#   <name>-h<k>    host k = 1..n: eth0 with <prefix>.<19+k>/<length> (.20, .21, ...) plugged into
#                  br0 through a veth pair, default route via the gateway
# Loopback is up in every namespace. Every link is created inside the plant's namespaces, so
# the root namespace's interfaces and routes are never touched. Prints nothing on success.
set -euo pipefail

usage() {
  echo "usage: $0 up <name> <prefix e.g. 10.77.0> <n-hosts> [24|16|8 [<gateway>]] | down <name> | exec <namespace> <cmd> [args...]" >&2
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
  local name=$1 ns pid
  local namespaces
  namespaces=$(plant_namespaces "$name")
  # A namespace lives on while a process runs in it, so what a killed test left behind (a
  # server, the service) is ended first; these are only ever the plant's own processes.
  for ns in $namespaces; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  done
  for ns in $namespaces; do
    ip netns delete "$ns" 2>/dev/null || true
  done
}

up() {
  local name=$1 prefix=$2 hosts=$3 length=${4:-24} gateway=${5:-}
  [[ $name =~ ^[A-Za-z0-9_.-]+$ ]] || { echo "plant name must be letters, digits, '_', '.', '-'" >&2; exit 2; }
  case "$length" in
    24) [[ $prefix =~ ^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$ ]] || { echo "prefix must be three octets, e.g. 10.77.0" >&2; exit 2; } ;;
    16 | 8)
      [[ $prefix =~ ^([0-9]{1,3})\.([0-9]{1,3})$ ]] || { echo "prefix of a /$length must be two octets, e.g. 10.80" >&2; exit 2; }
      ;;
    *) echo "prefix length must be 24, 16 or 8" >&2; exit 2 ;;
  esac
  local o
  for o in "${BASH_REMATCH[@]:1}"; do ((o <= 255)) || { echo "octet $o is above 255" >&2; exit 2; }; done
  [[ $hosts =~ ^[0-9]+$ ]] && ((hosts <= 200)) || { echo "n-hosts must be 0..200" >&2; exit 2; }

  # A half-built plant is removed again, so a failed "up" leaves nothing behind.
  trap 'down "$name"' ERR
  down "$name"
  # Host addresses below are <base>.<19+k>; the gateway is <base>.1.
  local base=$prefix
  [[ $length != 24 ]] && base="$prefix.0"
  [[ -z $gateway ]] && gateway="$base.1"
  [[ $gateway =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]] || { echo "gateway must be an IPv4 address" >&2; exit 2; }

  local gw="$name-gw"
  ip netns add "$gw"
  ip -n "$gw" link set lo up
  ip -n "$gw" link add br0 type bridge
  ip -n "$gw" addr add "$gateway/$length" dev br0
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
    ip -n "$ns" addr add "$base.$((19 + k))/$length" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" route add default via "$gateway"
  done
  trap - ERR
}

[[ $# -ge 1 ]] || usage
case "$1" in
  up)
    [[ $# -ge 4 && $# -le 6 ]] || usage
    up "${@:2}"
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
