#!/usr/bin/env python3
"""Writes the hand-made seeds of fuzz/corpus/ (link_replies_fuzz's format:
command byte, two argument bytes, then pieces of the reply, each a length
byte, 1 + b % 64 bytes, and those bytes). Run from the repository root."""
import os

REPORT, SET_CURRENT, SET_POWER, SET_REMOTE, SET_SERIES, IDENTIFY, CAPABILITIES, GET_SERIES = range(8)
FRAME = bytes([0x01, 0xF4, 0x30, 0x39, 0x07, 0x02, 0x05])
CAPS = (b"JB-150 electronic load\r\nfw 1.4.2 sn 000417\r\n5000\r\n10000\r\n30000\r\n"
        b"60000\r\n150000\r\n1000\r\n7\r\n")


def seed(command, reply, pieces=None, value=0):
    """The reply cut into pieces of the given sizes (at most 64 each)."""
    sizes = pieces or []
    out = bytearray([command, value >> 8 & 0xFF, value & 0xFF])
    at = 0
    while at < len(reply):
        size = min(sizes.pop(0) if sizes else 64, len(reply) - at)
        out.append(size - 1)
        out += reply[at:at + size]
        at += size
    return bytes(out)


SEEDS = {
    "report_frame": seed(REPORT, FRAME),
    "report_frame_in_three_pieces": seed(REPORT, FRAME, [3, 1, 3]),
    "report_cut_short": seed(REPORT, FRAME[:5]),
    "report_frame_and_more": seed(REPORT, FRAME + FRAME[:3], [2, 8]),
    "set_current_frame": seed(SET_CURRENT, FRAME, [1, 6], value=250),
    "set_power_frame": seed(SET_POWER, FRAME, [4, 3], value=0xFFFF),
    "set_remote_frame": seed(SET_REMOTE, FRAME, value=1),
    "set_series_frame": seed(SET_SERIES, FRAME, [6, 1], value=0x0102),
    "identity_line": seed(IDENTIFY, b"Joulebrake\r\n"),
    "identity_line_bytewise": seed(IDENTIFY, b"Joulebrake\r\n", [1] * 12),
    "identity_wrong_case": seed(IDENTIFY, b"joulebrake\r\n"),
    "identity_overlong": seed(IDENTIFY, b"J" * 130 + b"\r\n"),
    "capabilities_reply": seed(CAPABILITIES, CAPS, [5, 30, 17]),
    "capabilities_bad_number": seed(CAPABILITIES, CAPS.replace(b"30000", b"12.5V")),
    "capabilities_overlong_line": seed(CAPABILITIES, b"x" * 31 + b"\r\n" + CAPS),
    "capabilities_cut_off": seed(CAPABILITIES, CAPS[:40]),
    "series_reply": seed(GET_SERIES, b"470\r\n"),
    "series_largest": seed(GET_SERIES, b"65535\r\n", [2, 5]),
    "series_out_of_range": seed(GET_SERIES, b"65536\r\n"),
    "series_with_crs": seed(GET_SERIES, b"\r1\r2\r\n"),
    "series_empty_line": seed(GET_SERIES, b"\n"),
    "series_not_a_number": seed(GET_SERIES, b"12.5V\r\n"),
}

if __name__ == "__main__":
    os.makedirs("fuzz/corpus", exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join("fuzz/corpus", name), "wb") as f:
            f.write(data)
