#!/bin/bash
# The arm64 Debian package of the cross build, as it would reach a Jetson board: unpacked with
# dpkg-deb -x, it must hold arm64 programs, the systemd units naming the installed configuration,
# and that configuration as a conffile readable by root only. With an arm64 library root as the
# second argument, the packaged programs also start under qemu-user.
# Usage: arm64_package_check.sh <arm64 .deb> [arm64 sysroot]
set -euo pipefail
deb=$1
sysroot=${2:-}
work="$(mktemp -d /tmp/arm64-package.XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[[ $(dpkg-deb -f "$deb" Package) == edge-services ]] || fail "package name: $(dpkg-deb -f "$deb" Package)"
[[ $(dpkg-deb -f "$deb" Architecture) == arm64 ]] || fail "architecture: $(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libc6 libssl3 iproute2; do
  [[ $depends == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done
dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/edge/ioconfig.json "$work/control/conffiles" 2>/dev/null || fail "/etc/edge/ioconfig.json is not a conffile"
dpkg-deb -c "$deb" | awk '$6 == "./etc/edge/ioconfig.json" {print $1}' | grep -qx -- -rw------- ||
  fail "the configuration is not mode 0600: $(dpkg-deb -c "$deb" | grep ioconfig)"
for script in postinst prerm postrm; do
  [[ -x $work/control/$script ]] || fail "the package has no executable $script"
done
echo "ok: control: Architecture: arm64; Depends: $depends; conffiles: $(tr '\n' ' ' <"$work/control/conffiles"); maintainer scripts"

r=$work/root
dpkg-deb -x "$deb" "$r"
for p in plc_service jetson_service; do
  [[ -x $r/usr/bin/$p ]] || fail "usr/bin/$p missing or not executable"
  description=$(file -b "$r/usr/bin/$p")
  [[ $description == *"ELF 64-bit LSB"*"ARM aarch64"* ]] || fail "$p is not an arm64 program: $description"
  unit=$r/usr/lib/systemd/system/$p.service
  [[ -f $unit ]] || unit=$r/lib/systemd/system/$p.service
  [[ -f $unit ]] || fail "$p.service missing"
  exec_start=$(grep -E '^ExecStart=' "$unit" | tail -n 1 | cut -d= -f2-)
  [[ $exec_start == "/usr/bin/$p --config /etc/edge/ioconfig.json" ]] || fail "$p: ExecStart=$exec_start"
  grep -qx 'Type=notify' "$unit" || fail "$p.service is not Type=notify"
  echo "ok: $p: $description; $p.service: ExecStart=$exec_start"
done

if [[ -n $sysroot ]] && command -v qemu-aarch64-static >/dev/null; then
  for p in plc_service jetson_service; do
    help=$(qemu-aarch64-static -L /usr/aarch64-linux-gnu -E "LD_LIBRARY_PATH=$sysroot/usr/lib/aarch64-linux-gnu" \
      "$r/usr/bin/$p" --help 2>&1) || fail "packaged $p --help failed under qemu: $help"
    [[ $help == "usage: $p "* ]] || fail "packaged $p --help under qemu: $help"
  done
  echo "ok: the packaged programs start under qemu-aarch64"
fi
