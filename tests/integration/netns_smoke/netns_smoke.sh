#!/bin/bash
# Subnet discovery inside a real little plant network: the gateway sees its bridge's subnet
# and passes over the container bridges, and a host finds the same subnet both ways.
# Usage: netns_smoke.sh <plant.sh> <subnet_probe>. Exit 77 (skipped) without namespaces.
set -euo pipefail
plant=$1
probe=$2

if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: network namespaces need root"
  exit 77
fi
name="smoke$$"
prefix="10.77.$(($$ % 200))"
trap '"$plant" down "$name"' EXIT
if ! ip netns add "$name-gw" 2>/dev/null; then
  echo "skipped: cannot create network namespaces here"
  exit 77
fi
ip netns delete "$name-gw"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
expect() {  # expect <what> <wanted> <got>
  [[ $2 == "$3" ]] || fail "$1: wanted '$2', got '$3'"
  echo "ok: $1: $3"
}

"$plant" up "$name" "$prefix" 2
# A second container bridge whose subnet sorts before the plant's, so that the docker rule,
# not the order of the listing, is what passes it over.
"$plant" exec "$name-gw" ip link add docker_gwbridge type bridge
"$plant" exec "$name-gw" ip addr add "10.76.$(($$ % 200)).1/24" dev docker_gwbridge
"$plant" exec "$name-gw" ip link set docker_gwbridge up

routes=$("$plant" exec "$name-gw" ip route)
echo "$routes"
grep -q "^$prefix.0/24 dev br0 proto kernel scope link" <<<"$routes" || fail "gateway lists no kernel route for $prefix.0/24"
[[ $(head -n 1 <<<"$routes") == 10.76.* ]] || fail "the docker_gwbridge route is not listed first"

expect "gateway subnet" "$prefix.0/24" "$("$plant" exec "$name-gw" "$probe")"
expect "host subnet" "$prefix.0/24" "$("$plant" exec "$name-h1" "$probe")"
# The Windows variant aimed at the plant's gateway: h2's address is .21, and nothing is sent.
expect "host subnet, Windows variant" "$prefix.0/24" "$("$plant" exec "$name-h2" "$probe" --windows "$prefix.1")"
# Without a route to the target (the gateway's container bridge, once h1 has no default
# route) there is one failure line and no subnet.
out=$("$plant" exec "$name-h1" ip route del default && "$plant" exec "$name-h1" "$probe" --windows "10.76.$(($$ % 200)).1")
[[ $out == "Error retrieving subnet (Windows): "*$'\n'none ]] || fail "unroutable target gave: $out"
echo "ok: unroutable target: $(head -n 1 <<<"$out")"

"$plant" down "$name"
[[ -z $(ip netns list | grep -E "^$name-(gw|h[0-9]+)( |$)" || true) ]] || fail "plant.sh down left namespaces behind"
echo "ok: plant removed"
