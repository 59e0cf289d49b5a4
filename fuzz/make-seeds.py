#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets under fuzz/corpus/.

Run from anywhere; the files are small and committed. Inputs found by
fuzzing that once broke a target are kept beside them under their own names
and are not touched here.
"""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def ihex(rtype, addr, data=b""):
    raw = bytes([len(data), addr >> 8 & 0xFF, addr & 0xFF, rtype]) + data
    return ":%s%02X\n" % (raw.hex().upper(), -sum(raw) & 0xFF)


def srec(rtype, addr, data=b""):
    width = {0: 2, 1: 2, 2: 3, 3: 4, 5: 2, 6: 3, 7: 4, 8: 3, 9: 2}[rtype]
    raw = bytes([width + len(data) + 1]) + addr.to_bytes(width, "big") + data
    return "S%d%s%02X\n" % (rtype, raw.hex().upper(), ~sum(raw) & 0xFF)


# --- fuzz_imageformat: files as toolchains write them ---
code = bytes(range(32))
write("fuzz_imageformat", "linear.hex",
      ihex(4, 0, b"\x08\x00") + ihex(0, 0x0000, code[:16]) + ihex(0, 0x0010, code[16:])
      + ihex(5, 0, b"\x08\x00\x00\x00") + ihex(1, 0))
write("fuzz_imageformat", "segment-gap.hex",
      (ihex(2, 0, b"\x10\x00") + ihex(0, 0xFFFC, code[:8]) + ihex(0, 0x0100, b"xy")
       + ihex(3, 0, b"\x10\x00\x00\x00") + ihex(1, 0)).replace("\n", "\r\n"))
write("fuzz_imageformat", "s1.srec",
      srec(0, 0, b"hdr") + srec(1, 0x8000, code[:16]) + srec(1, 0x8010, code[16:])
      + srec(5, 2) + srec(9, 0x8000))
write("fuzz_imageformat", "s2-s3.srec",
      srec(2, 0x123456, code[:8]) + srec(3, 0x08000000, code[8:16]) + srec(6, 2)
      + srec(7, 0x08000000))
write("fuzz_imageformat", "colon.bin", b":\x00\x01\x02\x03binary\xff\n:00")
write("fuzz_imageformat", "elf.bin", b"\x7fELF\x01\x01\x01" + bytes(9))
write("fuzz_imageformat", "plain.bin", bytes(range(256)))

# --- fuzz_flashoptions: command lines, arguments cut at NUL ---
lines = {
    "one-port": ["-p", "ttyUSB0", "image.bin"],
    "two-ports-all-options": ["-p", "/dev/ttyUSB0", "--port=ttyACM1", "-b", "921600",
                              "--data-bits", "7", "--stop-bits", "1.5", "--parity", "even",
                              "--packet", "64", "--json", "-v", "fw.hex"],
    "list": ["--list", "--json"],
    "help": ["-h"],
    "bad-baud": ["-p", "ttyUSB0", "-b", "fast", "x.bin"],
    "same-port-twice": ["-p", "ttyS0", "-p", "/dev/ttyS0", "x.bin"],
}
for name, args in lines.items():
    write("fuzz_flashoptions", name, "\0".join(args))

# --- fuzz_devsim: header, then [silence ms][length lo][length hi][bytes] ---
def chunk(data, silence=0):
    return bytes([silence]) + struct.pack("<H", len(data)) + data

base = 0x8000
base_cmd = b"\x01\x00\x00"
version_cmd = b"\x02\x06\x00"
erase_cmd = b"\x03\x06\x00" + struct.pack("<I", base)
payload = bytes(range(40))
data_cmd = b"\x05" + struct.pack("<HIH", 512 + 9, base, 512) + payload
reset_cmd = b"\x09\x08\x00" + struct.pack("<II", len(payload), 0x12345678)
plain = bytes([0, 1, 0, 0])
write("fuzz_devsim", "code1", plain + chunk(base_cmd))
write("fuzz_devsim", "code2", plain + chunk(version_cmd))
write("fuzz_devsim", "code3", plain + chunk(base_cmd) + chunk(erase_cmd))
write("fuzz_devsim", "code5", plain + chunk(base_cmd) + chunk(erase_cmd) + chunk(data_cmd, 5))
write("fuzz_devsim", "code9", plain + chunk(reset_cmd))
upgrade = (chunk(base_cmd) + chunk(version_cmd) + chunk(erase_cmd)
           + chunk(data_cmd[:20], 1) + chunk(data_cmd[20:], 5) + chunk(reset_cmd))
write("fuzz_devsim", "upgrade", plain + upgrade)
write("fuzz_devsim", "upgrade-split-paced", bytes([1, 1, 0, 5]) + upgrade)
write("fuzz_devsim", "upgrade-reply-faults", bytes([2, 1, 0, 1]) + upgrade)
write("fuzz_devsim", "upgrade-unplug-top", bytes([3, 0, 2, 2]) + upgrade)
write("fuzz_devsim", "noise-and-stale", plain + chunk(b"\x00\xee\x03\x06", 30) + chunk(base_cmd))

# --- fuzz_upgrade: header [size lo][size hi][contents][flags], then operations ---
# Operations: 0 ticks, 1 raw burst, 2 well-formed reply, 3 stop, 4 new upgrade,
# 5 failing write, 6 flood, 7 far end gone. A tick sends the next command.
def tick(n=1):
    return bytes([0, n - 1])

def reply(value=0, status=0):
    return bytes([2, status]) + struct.pack("<I", value)

def raw(data):
    return bytes([1, len(data)]) + data

def good_dialogue(size, packet):
    capacity = packet - 9
    ops = tick() + reply(0x8000) + tick() + reply(0x10000)
    for _ in range((size + 4095) // 4096):
        ops += tick() + reply()
    for _ in range((size + capacity - 1) // capacity):
        ops += tick() + reply()
    return ops + tick() + reply() + tick()

def header(size, flags):
    return struct.pack("<H", size - 1) + bytes([7, flags])

write("fuzz_upgrade", "good-5000-512", header(5000, 0) + good_dialogue(5000, 512))
write("fuzz_upgrade", "good-700-64-on-reply", header(700, 3) + good_dialogue(700, 64))
# The same dialogue with replies as raw bytes, split across bursts.
raw_ops = (tick() + raw(b"\xa5\x01\x00\x00") + raw(b"\x00\x80\x00\x00") + tick()
           + raw(b"\xa5\x02\x00\x00\x00\x00\x01\x00") + tick() + raw(b"\xa5\x03\x00\x00\x00\x80\x00\x00")
           + tick() + raw(b"\xa5\x05\x00\x00\x00\x80\x00\x00") + tick()
           + raw(b"\x00\x00\xa5\x09\x00\x00\x00\x00\x00\x00") + tick(64))
write("fuzz_upgrade", "raw-split-replies", header(300, 0) + raw_ops)
# A device silent after the erase: the wait runs out; then a new upgrade at 64.
write("fuzz_upgrade", "silent-then-again", header(9000, 0) + tick() + reply(0x8000) + tick()
      + reply(1) + tick() + tick(64) + tick(64) + bytes([4, 1]) + good_dialogue(9000, 64))
# Replies to the wrong command, a flood, a base address at the top of the space.
write("fuzz_upgrade", "wrong-codes-flood", header(4097, 4) + tick() + reply(0xFFFFF000) + tick()
      + raw(b"\xa5\x05\x00\x00\x00\x00\x00\x00") + reply() + tick() + bytes([6, 200, 3])
      + tick() + reply() + tick(64))
# A write refused mid-erase, then a line whose far end goes mid-write.
write("fuzz_upgrade", "write-fails-then-unplug", header(2000, 2) + tick() + reply(0x8000)
      + tick() + reply() + bytes([5, 0]) + tick() + bytes([4, 0]) + tick() + reply(0x8000)
      + tick() + reply() + tick() + reply() + tick() + reply() + bytes([7]) + tick(64))
write("fuzz_upgrade", "stop-mid-write", header(3000, 0) + tick() + reply(0x8000) + tick()
      + reply() + tick() + reply() + tick() + reply() + bytes([3]) + tick(10))
# Once found by fuzzing: ticks after the end counted a wait nobody was in and
# ended the finished upgrade a second time, as a failure.
write("fuzz_upgrade", "ticks-after-success", header(300, 0) + good_dialogue(300, 512) + tick(64) + tick(64))
