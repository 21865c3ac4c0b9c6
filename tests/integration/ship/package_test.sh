#!/bin/bash
# The Debian package as a plant engineer installs it: built with CPack from the build folder under
# test, installed by dpkg into a scratch root (dpkg --root). The programs, the systemd units and the example
# configuration must be in their places, with the modes the package gives them, the
# configuration kept over upgrades, and the units starting the installed programs with the
# installed configuration and stopping them in order.
# Usage: package_test.sh <build folder>. Exit 77 (skipped) without cpack or the dpkg tools.
set -euo pipefail
build=$1

for tool in cpack dpkg-deb dpkg; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
work="$(mktemp -d /tmp/ship-package.XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

started=$SECONDS
cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/out/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
echo "ok: built $(basename "$deb") ($(stat -c %s "$deb") bytes) in $((SECONDS - started)) s"

# The listing as dpkg installs it: path, mode, owner. The unit folder is /lib/systemd/system or
# its /usr twin; systemd reads both.
listing=$(dpkg-deb -c "$deb" | awk '{print $6, $1, $2}')
echo "$listing"
entry() {  # entry <path pattern> <mode> -> fails unless exactly one file matches with that mode
  local got
  got=$(grep -E "^\./$1 " <<<"$listing" || true)
  [[ $(grep -c . <<<"$got") -eq 1 && -n $got ]] || fail "wanted one file ./$1, found: '$got'"
  [[ $got == *" $2 root/root" ]] || fail "$got: wanted mode $2 owned by root/root"
}
entry usr/bin/plc_service -rwxr-xr-x
entry usr/bin/jetson_service -rwxr-xr-x
entry "(usr/)?lib/systemd/system/plc_service\.service" -rw-r--r--
entry "(usr/)?lib/systemd/system/jetson_service\.service" -rw-r--r--
# The configuration may hold the OPC UA password: readable by root (the services' user) only.
entry etc/edge/ioconfig\.json -rw-------
grep -qE "^\./usr/local/" <<<"$listing" && fail "files under /usr/local: $(grep -E '^\./usr/local/' <<<"$listing")"
echo "ok: listing"

# Control data: name, dependencies found from the programs' shared libraries (the C++ runtime
# is linked in, so libstdc++6 is not among them), the configuration a conffile (dpkg keeps the engineer's edits over an upgrade instead of writing the example over it).
[[ $(dpkg-deb -f "$deb" Package) == edge-services ]] || fail "package name: $(dpkg-deb -f "$deb" Package)"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libssl3 iproute2 adduser; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"  # iproute2: plc_service runs `ip route`
done
dpkg-deb -e "$deb" "$work/control"
if ! grep -qx /etc/edge/ioconfig.json "$work/control/conffiles" 2>/dev/null; then
  fail "/etc/edge/ioconfig.json is not a conffile"
fi
for script in postinst prerm postrm; do
  [[ -x $work/control/$script ]] || fail "the package has no executable $script"
done
echo "ok: control: Depends: $depends; conffiles: $(tr '\n' ' ' <"$work/control/conffiles"); maintainer scripts: postinst prerm postrm"

# Installed by dpkg itself into a scratch root with an empty package database of its own. That
# root holds no C library or OpenSSL package, so the dependencies (checked above) are waived.
# It holds no shell either: the maintainer scripts run outside it with DPKG_ROOT naming it, as
# Debian's chroot-less installation does, and must touch nothing outside that root.
r=$work/root
mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/var/lib/dpkg/triggers"
touch "$r/var/lib/dpkg/status" "$r/var/lib/dpkg/available"
dpkg_root() { dpkg --root="$r" --force-depends --force-script-chrootless "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg $* failed"; }; }
install_deb() { dpkg_root -i "$deb"; }
install_deb
[[ $(dpkg-query --admindir="$r/var/lib/dpkg" -W -f='${Status}' edge-services) == "install ok installed" ]] ||
  fail "dpkg does not list edge-services as installed: $(cat "$work/dpkg.log")"
verify=$(dpkg --root="$r" --verify edge-services 2>&1) || fail "dpkg --verify: $verify"
[[ -z $verify ]] || fail "installed files differ from the package: $verify"
dpkg-query --admindir="$r/var/lib/dpkg" -W -f='${Conffiles}\n' edge-services | grep -q "^ /etc/edge/ioconfig.json [0-9a-f]\{32\}$" ||
  fail "dpkg did not register /etc/edge/ioconfig.json as a conffile"
echo "ok: dpkg installed the package into a scratch root; files verified, configuration registered as a conffile"
for p in plc_service jetson_service; do
  help=$("$r/usr/bin/$p" --help) || fail "$p --help from the scratch root failed"
  [[ $help == *--config* ]] || fail "$p --help does not name --config: $help"
done
node -e 'const c = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
         for (const k of ["server_url", "ioControllerId"]) if (typeof c[k] !== "string") process.exit(1);' \
  "$r/etc/edge/ioconfig.json" || fail "the example configuration is not JSON with server_url and ioControllerId"
echo "ok: installed programs run, example configuration parses"

# Both installed programs read the installed configuration and stop as their units stop them.
# They run in a network namespace of their own with no link up, so that the example's server
# name is never looked up outside: the first connection fails at once and is retried. As under
# their units, they run as an unprivileged user (nobody here), plc_service with CAP_NET_RAW
# alone, and read the configuration through their group.
netns="shippkg$$"
if [[ $(id -u) -eq 0 ]] && command -v setpriv >/dev/null && ip netns add "$netns" 2>/dev/null; then
  trap 'ip netns delete "$netns" 2>/dev/null; rm -rf "$work"' EXIT
  # What the package's statoverride does for its group; the scratch root has no user edge.
  chgrp nogroup "$r/etc/edge/ioconfig.json" && chmod 0640 "$r/etc/edge/ioconfig.json"
  chmod o+x "$work"
  programs=(plc_service jetson_service)
  pids=()
  for p in "${programs[@]}"; do
    caps=()
    [[ $p == plc_service ]] && caps=(--inh-caps=+net_raw --ambient-caps=+net_raw)
    ip netns exec "$netns" setpriv --reuid=nobody --regid=nogroup --clear-groups "${caps[@]}" --no-new-privs \
      "$r/usr/bin/$p" --config "$r/etc/edge/ioconfig.json" >"$work/$p.out" 2>&1 &
    pids+=($!)
  done
  for _ in $(seq 200); do
    [[ $(grep -l "^Initial connection failed: " "$work"/*_service.out | wc -l) -eq 2 ]] && break
    sleep 0.1
  done
  kill -INT "${pids[@]}"
  for i in "${!programs[@]}"; do
    p=${programs[$i]}
    status=0
    wait "${pids[$i]}" || status=$?
    head -n 2 "$work/$p.out" | sed "s/^/  $p: /"
    grep -qx "Attempting initial connection..." "$work/$p.out" || fail "$p did not start from the installed configuration"
    grep -q "^Initial connection failed: .*Retrying in 5s\.\.\.$" "$work/$p.out" || fail "$p did not try the configured server"
    [[ $status -eq 130 ]] || fail "$p ended with status $status on SIGINT, wanted 130 (SuccessExitStatus)"
  done
  echo "ok: installed programs start from /etc/edge/ioconfig.json and stop with 130 on SIGINT"
else
  echo "note: not root or no network namespaces; the installed programs were not started"
fi

# A reinstallation (as an upgrade does) keeps the site's edited configuration, and removing the
# package keeps it too; only a purge deletes it.
echo '{"server_url": "https://edited.invalid", "ioControllerId": "site"}' >"$r/etc/edge/ioconfig.json"
install_deb
grep -q edited.invalid "$r/etc/edge/ioconfig.json" || fail "reinstalling the package replaced the edited configuration"
echo "ok: reinstallation keeps the edited configuration"

unit_dir=$r/usr/lib/systemd/system
[[ -d $unit_dir ]] || unit_dir=$r/lib/systemd/system
for p in plc_service jetson_service; do
  unit="$unit_dir/$p.service"
  # One value per key, read as systemd does (the last assignment wins).
  value() { grep -E "^$1=" "$unit" | tail -n 1 | cut -d= -f2-; }
  exec_start=$(value ExecStart)
  [[ $exec_start == "/usr/bin/$p --config /etc/edge/ioconfig.json" ]] || fail "$p: ExecStart=$exec_start"
  [[ -x $r/usr/bin/$p && -f $r/etc/edge/ioconfig.json ]] || fail "$p: ExecStart names files the package lacks"
  [[ $(value KillSignal) == SIGINT ]] || fail "$p: KillSignal=$(value KillSignal), wanted SIGINT (the orderly stop)"
  timeout=$(value TimeoutStopSec)
  [[ $timeout =~ ^[0-9]+s?$ && ${timeout%s} -gt 0 ]] || fail "$p: no stop time-out (TimeoutStopSec=$timeout)"
  [[ $(value Restart) =~ ^(always|on-failure|on-abnormal)$ ]] || fail "$p: Restart=$(value Restart)"
  [[ $(value SuccessExitStatus) == *130* ]] || fail "$p: an interrupted stop (status 130) counts as a failure"
  [[ $(value WantedBy) == multi-user.target ]] || fail "$p: WantedBy=$(value WantedBy)"
  # Least privilege: the package's system user, no new privileges, a read-only system, no homes,
  # a private /tmp; plc_service keeps CAP_NET_RAW alone (the ARP watch), jetson_service nothing.
  [[ $(value User) == edge && $(value Group) == edge ]] || fail "$p: User=$(value User) Group=$(value Group)"
  for setting in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes; do
    [[ $(value "${setting%%=*}") == "${setting#*=}" ]] || fail "$p: ${setting%%=*}=$(value "${setting%%=*}")"
  done
  if [[ $p == plc_service ]]; then
    [[ $(value AmbientCapabilities) == CAP_NET_RAW && $(value CapabilityBoundingSet) == CAP_NET_RAW ]] ||
      fail "$p: capabilities $(value AmbientCapabilities) / $(value CapabilityBoundingSet), wanted CAP_NET_RAW alone"
  else
    if [[ -n $(value AmbientCapabilities) ]] || ! grep -qx 'CapabilityBoundingSet=' "$unit"; then
      fail "$p: wanted no capabilities"
    fi
  fi
  # The program reports itself ready and alive; systemd restarts it when its loop stalls.
  [[ $(value Type) == notify ]] || fail "$p: Type=$(value Type), wanted notify (READY=1 and the watchdog)"
  watchdog=$(value WatchdogSec)
  [[ $watchdog =~ ^[0-9]+s?$ && ${watchdog%s} -ge 10 ]] || fail "$p: WatchdogSec=$watchdog, wanted 10 s or more"
  echo "ok: $p.service: ExecStart=$exec_start KillSignal=SIGINT TimeoutStopSec=$timeout Restart=$(value Restart) Type=notify WatchdogSec=$watchdog User=edge NoNewPrivileges ProtectSystem=strict ProtectHome PrivateTmp AmbientCapabilities=$(value AmbientCapabilities)"
done

# What the maintainer scripts ask of a running systemd, seen through stand-ins for systemctl and
# the Debian helpers that log their calls. The scripts run in a mount namespace of their own
# where /run/systemd/system exists (systemd "runs"); plc_service is enabled, jetson_service not.
if [[ $(id -u) -eq 0 ]] && command -v unshare >/dev/null; then
  stubs=$work/stubs
  mkdir -p "$stubs"
  for tool in systemctl deb-systemd-helper deb-systemd-invoke getent adduser dpkg-statoverride; do
    cat >"$stubs/$tool" <<STUB
#!/bin/sh
echo "$tool \$*" >>"$work/calls"
case "$tool \$*" in *is-enabled*plc_service*) exit 0 ;; *is-enabled*) exit 1 ;; getent*|*--list*) exit 2 ;; esac
exit 0
STUB
    chmod +x "$stubs/$tool"
  done
  run_script() {  # run_script <script> <args...> -> the calls it made, one per line
    : >"$work/calls"
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare -m sh -c 'mkdir -p /run/systemd && mount -t tmpfs none /run/systemd && mkdir /run/systemd/system &&
                      PATH="$0:$PATH" exec "$@"' "$stubs" "$work/control/$1" "${@:2}" ||
      fail "$1 ${*:2} failed"
    grep -v 'update-state\|unmask' "$work/calls" | tr '\n' ';'
  }
  expect_calls() {  # expect_calls <what> <got> <wanted>
    [[ $2 == "$3" ]] || fail "$1: calls '$2', wanted '$3'"
    echo "ok: $1: ${2:-no calls}"
  }
  # The system user and the configuration's group are made on every configure that finds them
  # missing (the stand-ins say they are).
  user="getent passwd edge;adduser --system --group --quiet --no-create-home --home /nonexistent edge;dpkg-statoverride --list /etc/edge/ioconfig.json;dpkg-statoverride --update --add root edge 0640 /etc/edge/ioconfig.json;"
  expect_calls "new installation" "$(run_script postinst configure)" "${user}systemctl --system daemon-reload;"
  expect_calls "upgrade" "$(run_script postinst configure 0.9.0)" \
    "${user}systemctl --system daemon-reload;systemctl --quiet is-enabled plc_service.service;deb-systemd-invoke restart plc_service.service;systemctl --quiet is-enabled jetson_service.service;"
  expect_calls "prerm on upgrade" "$(run_script prerm upgrade 1.0.0)" ""
  expect_calls "removal" "$(run_script prerm remove)" \
    "deb-systemd-invoke stop plc_service.service;deb-systemd-invoke stop jetson_service.service;"
  expect_calls "postrm on removal" "$(run_script postrm remove)" "systemctl --system daemon-reload;"
  expect_calls "purge" "$(run_script postrm purge)" \
    "systemctl --system daemon-reload;dpkg-statoverride --list /etc/edge/ioconfig.json;deb-systemd-helper purge plc_service.service;deb-systemd-helper purge jetson_service.service;"
else
  echo "note: not root or no unshare; the maintainer scripts' calls to systemd were not checked"
fi

# The whole life of the package in the scratch root: enabled as README says, upgraded, removed,
# purged. Afterwards nothing of it is left: no program, unit, configuration or enable link.
wants=$r/etc/systemd/system/multi-user.target.wants
mkdir -p "$wants"
for p in plc_service jetson_service; do
  ln -s "/${unit_dir#"$r"/}/$p.service" "$wants/$p.service"  # what `systemctl enable` makes
done
install_deb
[[ -L $wants/plc_service.service ]] || fail "an upgrade removed the enable links"
dpkg_root -r edge-services
[[ ! -e $r/usr/bin/plc_service && ! -e $r/usr/bin/jetson_service ]] || fail "removal left the programs"
grep -q edited.invalid "$r/etc/edge/ioconfig.json" || fail "removal deleted the site's configuration"
echo "ok: removal took the programs and kept the configuration"
dpkg_root -P edge-services
left=$(find "$r" -mindepth 1 \( -path "$r/var/lib/dpkg" -prune \) -o \( ! -type d -print \))
[[ -z $left ]] || fail "the purge left files behind: $left"
[[ -z $(dpkg-query --admindir="$r/var/lib/dpkg" -W -f='${Status}' edge-services 2>/dev/null) ]] ||
  fail "dpkg still lists edge-services after the purge"
echo "ok: install, enable, upgrade, remove, purge: nothing left in the scratch root"
