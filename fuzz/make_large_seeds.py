#!/usr/bin/env python3
"""Writes the regression inputs that ask the device model for as much as its
counts allow: a device of 0xFFFF slots, then as many slots as fit in one
4096-byte input, each with 0xFFFF input signals, output signals and
parameters. A core that allocates whatever a host asks for grows by some
19 MB per slot; run the targets with -rss_limit_mb to see it fail.

  fuzz/regression/fuzz_host_link/large_slots   framed requests, as a host sends them
  fuzz/regression/fuzz_model/large_slots       operations of fuzz_model.cpp

Usage: python3 fuzz/make_large_seeds.py (from anywhere; writes beside itself).
"""
import os
import struct

MAX_LEN = 4096  # the -max_len the fuzz runs use
HERE = os.path.dirname(os.path.abspath(__file__))


def crc16(data: bytes) -> int:
    reg = 0xEF4A
    for byte in data:
        reg ^= byte << 8
        for _ in range(8):
            reg = ((reg << 1) ^ 0x1021) if reg & 0x8000 else (reg << 1)
            reg &= 0xFFFF
    return reg


def frame(method: int, sequence: int, args: bytes) -> bytes:
    # Message: type 0 (invocation), method, service 1, version 1, sequence.
    body = bytes([0, method, 1, 1]) + struct.pack("<I", sequence) + args
    return struct.pack("<HH", len(body), crc16(body)) + body


def string(text: bytes) -> bytes:
    return struct.pack("<I", len(text)) + text


def host_link_seed() -> bytes:
    # vx_add_device: name, serial number, web server, n_slots.
    out = frame(8, 1, string(b"big") + string(b"SN") + b"\x00" + struct.pack("<H", 0xFFFF))
    slot = 0
    while True:
        # vx_add_slot: slot index, name, input bits, output bits, n_inputs,
        # n_outputs, n_params.
        args = struct.pack("<H", slot) + string(b"s") + struct.pack("<5H", 8, 8, 0xFFFF, 0xFFFF, 0xFFFF)
        next_frame = frame(9, 2 + slot, args)
        if len(out) + len(next_frame) > MAX_LEN:
            return out
        out += next_frame
        slot += 1


def model_seed() -> bytes:
    # Operation 0, device: n_slots (0xFF then a u16), flags, name length.
    out = bytes([0, 0xFF, 0xFF, 0xFF, 0, 3])
    slot = 0
    while True:
        # Operation 1, slot: index (one byte below 0xFF, else 0xFF and a u16),
        # input bits, output bits, then n_in, n_out, n_params as 0xFF + u16,
        # flags.
        index = bytes([slot]) if slot < 0xFF else b"\xff" + struct.pack("<H", slot)
        op = b"\x01" + index + struct.pack("<HH", 8, 8) + b"\xff\xff\xff" * 3 + b"\x00"
        if len(out) + len(op) > MAX_LEN:
            return out
        out += op
        slot += 1


def main() -> None:
    for target, data in (("fuzz_host_link", host_link_seed()), ("fuzz_model", model_seed())):
        path = os.path.join(HERE, "regression", target, "large_slots")
        with open(path, "wb") as f:
            f.write(data)
        print(f"{path}: {len(data)} bytes")


if __name__ == "__main__":
    main()
