#!/usr/bin/python3
"""An engineering tool's side of PROFINET DCP, played with scapy's DCP layer.

  pn_dcp_scapy.py IFACE identify [NAME]             -> {"devices": [...]}
  pn_dcp_scapy.py IFACE set-name MAC NAME perm|temp -> {"errors": [[opt, sub, err], ...]}
  pn_dcp_scapy.py IFACE set-ip MAC IP MASK GW perm|temp
  pn_dcp_scapy.py IFACE signal MAC
  pn_dcp_scapy.py IFACE reset MAC MODE              (reset to factory)
  pn_dcp_scapy.py IFACE get-name MAC                -> {"name": ...}
  pn_dcp_scapy.py IFACE hello-wait SECONDS          -> {"hellos": [...]} (prints "sniffing" when ready)
  pn_dcp_scapy.py IFACE identify-then-get MAC FACTOR -> {"identify_ms": t, "get_ms": t}
  pn_dcp_scapy.py IFACE raw HEX...                  -> sends the frames as they are
  pn_dcp_scapy.py IFACE ping IP                      -> {"reply": true|false} (ICMP echo)

Several commands joined by "+" run in one process, one JSON line each.
With PCAP=<file> in the environment, every DCP frame
seen during the exchange is appended to that capture.
"""
import json
import logging
import os
import random
import sys
import time

logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
from scapy.all import ICMP, IP, Ether, Raw, get_if_hwaddr, sendp, sniff, sr1, wrpcap  # noqa: E402
from scapy.contrib.pnio import ProfinetIO  # noqa: E402
from scapy.contrib.pnio_dcp import (  # noqa: E402
    DCPControlBlock, DCPDeviceIDBlock, DCPDeviceRoleBlock, DCPIPBlock, DCPManufacturerSpecificBlock,
    DCPNameOfStationBlock, ProfinetDCP)

IDENTIFY_MC = "01:0e:cf:00:00:00"


def exchange(iface, frame, want, timeout=2.0, until_first=True):
    """Sends `frame` and returns the DCP answers for which want(pkt) holds."""
    got = []

    def keep(p):
        return ProfinetDCP in p and want(p)

    seen = sniff(iface=iface, filter="ether proto 0x8892", timeout=timeout,
                 started_callback=lambda: sendp(frame, iface=iface, verbose=False),
                 stop_filter=(lambda p: keep(p)) if until_first else None)
    got = [p for p in seen if keep(p)]
    if os.environ.get("PCAP"):
        wrpcap(os.environ["PCAP"], list(seen), append=True)
    return got


def answer_to(xid, service):
    return lambda p: (p[ProfinetDCP].xid == xid and p[ProfinetDCP].service_id == service
                      and p[ProfinetDCP].service_type == 1)


def control_errors(p):
    return [[b.response, b.response_sub_option, b.block_error]
            for b in p[ProfinetDCP].dcp_blocks if isinstance(b, DCPControlBlock)]


def device_of(p):
    d = {"mac": p[Ether].src}
    for b in p[ProfinetDCP].dcp_blocks:
        if isinstance(b, DCPNameOfStationBlock):
            d["name"] = b.name_of_station.decode()
        elif isinstance(b, DCPIPBlock):
            d.update(ip=b.ip, netmask=b.netmask, gateway=b.gateway, ip_info=b.block_info)
        elif isinstance(b, DCPDeviceIDBlock):
            d.update(vendor_id=b.vendor_id, device_id=b.device_id)
        elif isinstance(b, DCPDeviceRoleBlock):
            d["role"] = b.device_role_details
        elif isinstance(b, DCPManufacturerSpecificBlock):
            d["type"] = b.device_vendor_value.decode()
    return d


def is_hello(p):
    return ProfinetIO in p and p[ProfinetIO].frameID == 0xFEFC


def hello_of(p):
    """The layer leaves a Hello's blocks undissected: walked here."""
    d = {"mac": p[Ether].src}
    dcp = bytes(p[ProfinetIO].payload)
    data = dcp[10:10 + int.from_bytes(dcp[8:10], "big")]
    at = 0
    while at + 4 <= len(data):
        option, suboption, n = data[at], data[at + 1], int.from_bytes(data[at + 2:at + 4], "big")
        value = data[at + 4:at + 4 + n]
        if (option, suboption) == (2, 2):
            d["name"] = value[2:].decode()
        elif (option, suboption) == (1, 2) and n == 14:
            d["ip"] = ".".join(str(x) for x in value[2:6])
        at += 4 + n + n % 2
    return d


def header(iface, dst, frame_id):
    return Ether(dst=dst, src=get_if_hwaddr(iface), type=0x8892) / ProfinetIO(frameID=frame_id)


def set_request(iface, mac, blocks):
    """A Set request carrying `blocks` (raw TLVs, already padded), for blocks
    the layer has no fields for."""
    xid = random.randint(1, 0xFFFFFFF)
    dcp = bytes([4, 0]) + xid.to_bytes(4, "big") + b"\x00\x00" + len(blocks).to_bytes(2, "big") + blocks
    return header(iface, mac, 0xFEFD) / Raw(dcp), xid


def tlv(option, suboption, data):
    out = bytes([option, suboption]) + len(data).to_bytes(2, "big") + data
    return out + (b"\x00" if len(data) % 2 else b"")


def run(iface, cmd, args):
    if cmd == "identify":
        xid = random.randint(1, 0xFFFFFFF)
        if args:
            name = args[0].encode()
            dcp = ProfinetDCP(service_id=5, service_type=0, xid=xid, reserved=1, option=2, sub_option=2,
                              name_of_station=name, dcp_block_length=len(name),
                              dcp_data_length=4 + len(name) + len(name) % 2)
        else:
            dcp = ProfinetDCP(service_id=5, service_type=0, xid=xid, reserved=1, option=255, sub_option=255,
                              dcp_data_length=4)
        found = exchange(iface, header(iface, IDENTIFY_MC, 0xFEFE) / dcp, answer_to(xid, 5),
                         timeout=1.5, until_first=False)
        print(json.dumps({"devices": [device_of(p) for p in found]}))
    elif cmd in ("set-name", "set-ip", "signal", "reset"):
        mac = args[0]
        xid = random.randint(1, 0xFFFFFFF)
        if cmd == "set-name":
            name = args[1].encode()
            dcp = ProfinetDCP(service_id=4, service_type=0, xid=xid, option=2, sub_option=2,
                              block_qualifier=1 if args[2] == "perm" else 0, name_of_station=name,
                              dcp_block_length=2 + len(name), dcp_data_length=6 + len(name) + len(name) % 2)
            frame = header(iface, mac, 0xFEFD) / dcp
        elif cmd == "set-ip":
            dcp = ProfinetDCP(service_id=4, service_type=0, xid=xid, option=1, sub_option=2,
                              block_qualifier=1 if args[4] == "perm" else 0, ip=args[1], netmask=args[2],
                              gateway=args[3], dcp_block_length=14, dcp_data_length=18)
            frame = header(iface, mac, 0xFEFD) / dcp
        elif cmd == "signal":  # the signal block by hand: Control/Signal, qualifier 0, flash once
            frame, xid = set_request(iface, mac, tlv(5, 3, b"\x00\x00\x01\x00"))
        else:  # Control/ResetToFactory, the mode above bit 0 of the qualifier
            frame, xid = set_request(iface, mac, tlv(5, 6, (int(args[1]) << 1).to_bytes(2, "big")))
        found = exchange(iface, frame, answer_to(xid, 4))
        print(json.dumps({"errors": control_errors(found[0]) if found else None}))
    elif cmd == "get-name":
        xid = random.randint(1, 0xFFFFFFF)
        frame = header(iface, args[0], 0xFEFD) / ProfinetDCP(service_id=3, service_type=0, xid=xid, option=2,
                                                              sub_option=2, dcp_data_length=2)
        found = exchange(iface, frame, answer_to(xid, 3))
        names = [b.name_of_station.decode() for p in found for b in p[ProfinetDCP].dcp_blocks
                 if isinstance(b, DCPNameOfStationBlock)]
        print(json.dumps({"name": names[0] if names else None}))
    elif cmd == "hello-wait":
        def ready():
            print("sniffing", flush=True)
        seen = sniff(iface=iface, filter="ether proto 0x8892", timeout=float(args[0]), started_callback=ready,
                     stop_filter=is_hello)
        hellos = [hello_of(p) for p in seen if is_hello(p)]
        print(json.dumps({"hellos": hellos}))
    elif cmd == "identify-then-get":
        # An Identify asking for a spread of its answers, and a Get right
        # after it: when each answer came, in ms after the Identify left.
        mac, factor = args[0], int(args[1])
        xid = random.randint(1, 0xFFFFFFF)
        identify = header(iface, IDENTIFY_MC, 0xFEFE) / ProfinetDCP(
            service_id=5, service_type=0, xid=xid, reserved=factor, option=255, sub_option=255, dcp_data_length=4)
        get = header(iface, mac, 0xFEFD) / ProfinetDCP(service_id=3, service_type=0, xid=xid + 1, option=2,
                                                       sub_option=2, dcp_data_length=2)
        sent = {}

        def send_both():
            sent["at"] = time.time()
            sendp([identify, get], iface=iface, verbose=False)

        def answered(p):
            return ProfinetDCP in p and p[ProfinetDCP].service_type == 1 and p[Ether].src == mac
        seen = sniff(iface=iface, filter="ether proto 0x8892", timeout=factor * 0.01 + 3, started_callback=send_both,
                     stop_filter=lambda p: answered(p) and p[ProfinetDCP].service_id == 5)
        times = {}
        for p in seen:
            if answered(p):
                times.setdefault({5: "identify_ms", 3: "get_ms"}.get(p[ProfinetDCP].service_id, "other"),
                                 (float(p.time) - sent["at"]) * 1000)
        print(json.dumps(times))
    elif cmd == "ping":
        # An ICMP echo to the address, up to three tries.
        reply = None
        for _ in range(3):
            reply = sr1(IP(dst=args[0]) / ICMP(id=random.randint(1, 0xFFFF)), timeout=3, verbose=False)
            if reply is not None and ICMP in reply and reply[ICMP].type == 0:
                break
            reply = None
        print(json.dumps({"reply": reply is not None}))
    elif cmd == "raw":
        for frame in args:
            sendp(Ether(bytes.fromhex(frame)), iface=iface, verbose=False)
        print(json.dumps({"sent": len(args)}))
    else:
        print(json.dumps({"error": "unknown command " + cmd}))
        return 2
    return 0


def main(argv):
    """Commands separated by "+" run one after the other in this process."""
    iface, steps, step = argv[1], [], []
    for word in argv[2:] + ["+"]:
        if word == "+":
            if step:
                steps.append(step)
            step = []
        else:
            step.append(word)
    for cmd in steps:
        status = run(iface, cmd[0], cmd[1:])
        if status != 0:
            return status
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
