#!/usr/bin/env python3
"""ARP frames on one interface of a plant namespace, for end-to-end tests and benches.

  arp_tool.py announce <ifname> <address> [--count N] [--every S]
      sends a gratuitous ARP request for <address> (sender and target both <address>, to the
      broadcast address), as an IPv4 host does when it comes up; N times (1), S seconds apart
  arp_tool.py count <ifname> <seconds>
      counts the broadcast frames this namespace sends out of <ifname> during <seconds> and
      prints "<frames> <frames per second>"; ARP requests among them are counted the same

Needs CAP_NET_RAW (root). Bounded: a fixed number of frames, or a fixed time.
"""
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
ETH_P_ARP = 0x0806
PACKET_OUTGOING = 4


def announce(ifname, address, count, every):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ARP))
    s.bind((ifname, 0))
    mac = s.getsockname()[4]
    ip = socket.inet_aton(address)
    frame = (b"\xff" * 6 + mac + struct.pack("!H", ETH_P_ARP)
             + struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + mac + ip + b"\x00" * 6 + ip)
    for i in range(count):
        if i:
            time.sleep(every)
        s.send(frame)
    s.close()


def count(ifname, seconds):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((ifname, 0))
    s.settimeout(0.2)
    frames = 0
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        try:
            data, meta = s.recvfrom(64)
        except socket.timeout:
            continue
        if meta[2] == PACKET_OUTGOING and data[:6] == b"\xff" * 6:
            frames += 1
    elapsed = time.monotonic() - start
    print(f"{frames} {frames / elapsed:.1f}", flush=True)


def main(argv):
    if len(argv) >= 3 and argv[0] == "announce":
        n, every = 1, 1.0
        rest = argv[3:]
        while rest:
            if rest[0] == "--count":
                n = max(1, min(int(rest[1]), 100000))
            elif rest[0] == "--every":
                every = max(0.01, float(rest[1]))
            else:
                break
            rest = rest[2:]
        announce(argv[1], argv[2], n, every)
        return 0
    if len(argv) == 3 and argv[0] == "count":
        count(argv[1], float(argv[2]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
