#!/usr/bin/env python3
"""Cost of a metrics monitor process: CPU per sample and peak RSS.

Starts the Socket.IO test peer (tests/peers/sio_server.js, recording every event), starts the
monitor with a configuration file naming the peer and the interval, waits for its first
event, then over a window reads utime+stime of the monitor's process from /proc/PID/stat and
counts the events the peer received; at the end it reads VmHWM from /proc/PID/status.

    measure.py --interval 0.05 --window 60 -- COMMAND... (CONFIG in the command is replaced by
    the configuration file's path)
    measure.py --interval 0.05 --window 60 --baseline

--baseline runs the Python baseline, py_monitor.py, from the folder named by the environment
variable MONITOR_BASELINE_DIR (the baseline is not part of this repository); without it, or
without py_monitor.py there, the script stops with an error before starting anything.
"""
import argparse, json, os, signal, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "..", "tests", "peers", "sio_server.js")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def user_system_switches(pid):
    """Per process: user and system CPU seconds and context switches, summed over threads."""
    user = system = switches = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            user += int(fields[11])
            system += int(fields[12])
            with open(f"/proc/{pid}/task/{task}/status") as f:
                switches += sum(int(l.split()[1]) for l in f if "ctxt_switches" in l)
        except FileNotFoundError:
            pass
    tck = os.sysconf("SC_CLK_TCK")
    return user / tck, system / tck, switches


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def count_events(path):
    try:
        with open(path) as f:
            return sum(1 for line in f if '"type":"event"' in line)
    except FileNotFoundError:
        return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--interval", type=float, required=True)
    ap.add_argument("--window", type=float, required=True)
    ap.add_argument("--label", default="monitor")
    ap.add_argument("--baseline", action="store_true",
                    help="run $MONITOR_BASELINE_DIR/py_monitor.py --config CONFIG instead of a command")
    ap.add_argument("command", nargs="*")
    a = ap.parse_args()
    if a.baseline:
        if a.command:
            ap.error("--baseline takes no command")
        folder = os.environ.get("MONITOR_BASELINE_DIR")
        if not folder:
            sys.exit("--baseline: set MONITOR_BASELINE_DIR to the folder that holds py_monitor.py")
        script = os.path.join(folder, "py_monitor.py")
        if not os.path.isfile(script):
            sys.exit(f"--baseline: no py_monitor.py in MONITOR_BASELINE_DIR ({folder})")
        a.command = ["/usr/bin/python3", script, "--config", "CONFIG"]
    elif not a.command:
        ap.error("give the command to measure, or --baseline")
    with tempfile.TemporaryDirectory() as tmp:
        record = os.path.join(tmp, "events.jsonl")
        peer = subprocess.Popen(["node", PEER, "--quiet", "--record", record], stdout=subprocess.PIPE, text=True)
        try:
            port = int(peer.stdout.readline().split()[1])
            cfg = os.path.join(tmp, "ioconfig.json")
            with open(cfg, "w") as f:
                json.dump({"server_url": f"http://127.0.0.1:{port}", "ioControllerId": "bench",
                           "jetsonMonitorInterval": a.interval}, f)
            cmd = [cfg if c == "CONFIG" else c for c in a.command]
            mon = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                deadline = time.time() + 60
                while count_events(record) == 0:
                    if mon.poll() is not None:
                        sys.exit(f"{a.label}: exited with status {mon.returncode} before its first event")
                    if time.time() > deadline:
                        sys.exit(f"{a.label}: no event within 60 s")
                    time.sleep(0.02)
                time.sleep(min(2 * a.interval, 2.0))
                c0, e0, t0 = cpu_seconds(mon.pid), count_events(record), time.time()
                u0, s0, x0 = user_system_switches(mon.pid)
                time.sleep(a.window)
                c1, e1, t1 = cpu_seconds(mon.pid), count_events(record), time.time()
                u1, s1, x1 = user_system_switches(mon.pid)
                hwm, rss = status_kib(mon.pid, "VmHWM"), status_kib(mon.pid, "VmRSS")
            finally:
                mon.send_signal(signal.SIGINT)
                try:
                    mon.wait(10)
                except subprocess.TimeoutExpired:
                    mon.kill()
        finally:
            peer.kill()
            peer.wait()
    samples = e1 - e0
    per = (c1 - c0) / samples * 1e6 if samples else float("nan")
    print(f"| {a.label} | {a.interval:g} s | {t1 - t0:.0f} s | {samples} | {per:.0f} us | "
          f"{(c1 - c0) / (t1 - t0) * 100:.2f} % | {hwm / 1024:.1f} MiB | {rss / 1024:.1f} MiB |", flush=True)
    if samples:
        print(f"    ({a.label}: user {(u1 - u0) / samples * 1e6:.0f} us + system {(s1 - s0) / samples * 1e6:.0f} us "
              f"per sample, {(x1 - x0) / samples:.1f} context switches per sample)", file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
