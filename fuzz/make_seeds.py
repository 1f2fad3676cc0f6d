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
