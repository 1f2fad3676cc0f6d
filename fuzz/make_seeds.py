#!/usr/bin/env python3
"""Writes the seed corpus: small valid frames of every kind the peers send."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(ftype, msg_id, payload=b""):
    return struct.pack(">HHI", ftype, 8 + len(payload), msg_id) + payload


def service(version, protocol_id, client_id, flags=1):
    return struct.pack(">HHIII", version, 0, protocol_id, client_id, flags)


def cfg(msg_type, msg_value):
    return struct.pack(">ii", msg_type, msg_value)


def crc32c(data, crc=0):
    crc ^= 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
    return crc ^ 0xFFFFFFFF


assert crc32c(b"123456789") == 0xE3069283


def state_header(version=1):
    head = b"PWDPOLST" + struct.pack("<I", version)
    return head + struct.pack("<I", crc32c(head))


def record(kind, body):
    rest = struct.pack("<HBB", len(body), kind, 0) + body
    return struct.pack("<I", crc32c(rest)) + rest


def policy(msg_type, msg_value):
    return record(1, struct.pack("<ii", msg_type, msg_value))


def client(client_id, protocol_id, uid, last_seen_ms):
    return record(2, struct.pack("<IIIQ", client_id, protocol_id, uid, last_seen_ms))


def forget(client_id):
    return record(3, struct.pack("<I", client_id))


STATE = state_header() + policy(1, 10) + client(5, 7, 1000, 123) + policy(1, 11) + forget(5)


SEEDS = {
    "server_read": {
        "register": frame(1, 1, service(1, 7, 0)),
        "register_claiming_id": frame(1, 1, service(2, 7, 3)),
        "register_then_cfg": frame(1, 1, service(1, 9, 0)) + frame(3, 2, cfg(4, 20)),
        "cfg_only": frame(3, 5, cfg(-1, 2147483647)),
        "header_only": frame(3, 9),
        "bad_length": b"\x00\x03\x04\x01\x00\x00\x00\x01",
        "unknown_type": frame(9, 4, b"xyz"),
    },
    "client_read": {
        "service_reply": frame(2, 1, service(1, 7, 1)),
        "cfg_reply": frame(3, 2, cfg(4, 20)),
        "reply_then_cfg": frame(2, 1, service(1, 7, 2)) + frame(3, 2, cfg(1, 1)),
        "header_only": frame(2, 3),
        "max_length": frame(3, 4, bytes(1016)),
        "short_header": b"\x00\x02\x00",
    },
    # The first byte of a transport input chooses the write size less one.
    "transport": {
        "register_whole": b"\xff" + frame(1, 1, service(1, 7, 0)),
        "register_split": b"\x02" + frame(1, 1, service(1, 7, 0)) + frame(3, 2, cfg(4, 20)),
        "byte_by_byte": b"\x00" + frame(3, 5, cfg(1, 2)) + frame(3, 6, cfg(1, 3)),
        "bad_length": b"\x07" + b"\x00\x03\x04\x01\x00\x00\x00\x01",
        "partial_at_end": b"\x10" + frame(1, 1, service(1, 9, 0)) + b"\x00\x03\x00",
    },
    # State files as the server writes them, and as a crash leaves them.
    "state_load": {
        "replayed": STATE,
        "compact": state_header() + policy(1, 11) + policy(2, -3) + client(6, 8, 0, 456),
        "torn_last": STATE + policy(4, 4)[:11],
        "zero_tail": STATE + bytes(64),
        "header_only": state_header(),
    },
    "codecs": {
        "header": b"\x00\x08" + frame(3, 1),
        "service": b"\x00\x10" + service(1, 2, 3),
        "mixed": b"\x04\x00" + frame(1, 7, service(4, 5, 6)) + cfg(7, -1),
    },
}

for target, seeds in SEEDS.items():
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
