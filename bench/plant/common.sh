# Sourced by the plant benchmarks once they have parsed their options into $service and $out.
# Checks the program and root, makes the work folder ($work, removed at the end unless --out
# named it), and on exit stops every process in $pids, in order, and takes the plant $name down.
[[ -x $service ]] || { echo "not a program: $service" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || { echo "needs root (network namespaces)" >&2; exit 2; }
if [[ -n $out ]]; then
  mkdir -p "$out"
  work=$(realpath "$out")
  keep=1
else
  work=$(mktemp -d)
  keep=0
fi
name=${name:-}
pids=()
cleanup() {
  trap '' INT TERM
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -n $name ]] && "$plant" down "$name"
  wait 2>/dev/null || true
  ((keep)) || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# wait_for <seconds> <command...>, shared with the end-to-end tests.
source "$root/tests/support/netns/e2e_harness.sh"
