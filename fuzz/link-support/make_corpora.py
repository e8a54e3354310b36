#!/usr/bin/env python3
"""Writes the seed corpora of the link's reply fuzz targets (fuzz/link-*/corpus/).

Each seed is one server reply: a valid one and one for each failure row of its operation,
built from the reply header's layout (offset, size, type) rather than from the C++ records.
The frame target's inputs begin with one control byte of its harness (see
FrameReplyFuzzer.cpp). Run it again after a change to the layout or to a harness:

    python3 fuzz/link-support/make_corpora.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# The reply header: 112 bytes, little-endian; every other word as declared.
REPLY_FIELDS = {
    # name: (offset, struct format)
    "magic": (0, "4s"), "version": (4, "<I"), "status": (8, "<i"), "width": (16, "<I"),
    "height": (20, "<I"), "session": (64, "<Q"), "revision": (72, "<Q"),
    "payloadLength": (80, "<Q"), "flags": (104, "<I"),
}
DECLARED_ONES = (36, 44, 56, 60, 96, 100)  # the unread words declared 1
SHARED_MEMORY = 2


def reply(payload=b"", **fields):
    values = {"magic": b"TRVL", "version": 2, "status": 0, "width": 0, "height": 0,
              "session": 0, "revision": 0, "payloadLength": len(payload), "flags": 0}
    values.update(fields)
    header = bytearray(112)
    for offset in DECLARED_ONES:
        struct.pack_into("<I", header, offset, 1)
    for name, value in values.items():
        offset, form = REPLY_FIELDS[name]
        struct.pack_into(form, header, offset, value)
    return bytes(header) + payload


def write(target, seeds):
    folder = os.path.join(HERE, "..", target, "corpus")
    os.makedirs(folder, exist_ok=True)
    for old in os.listdir(folder):
        os.remove(os.path.join(folder, old))
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


def frame_seeds():
    # Control byte: bit 0 makes an object behind a shared-memory name; bits 1-2 choose it:
    # 0 the frame's size, 1 one byte short, 2 one byte over, 3 a FIFO.
    none, exact, short, over, fifo = 0, 1, 3, 5, 7
    pixels = bytes(range(64))  # 2 x 2 pixels of 16 bytes
    name = b"/tarvel-fuzz.frame"  # its first bytes become the harness's own prefix
    shm = dict(width=2, height=2, flags=SHARED_MEMORY)
    return {
        "inline": bytes([none]) + reply(pixels, width=2, height=2),
        "shared-memory": bytes([exact]) + reply(name, **shm),
        "shared-memory-larger-object": bytes([over]) + reply(name, **shm),
        "shared-memory-object-too-small": bytes([short]) + reply(name, **shm),
        "shared-memory-fifo": bytes([fifo]) + reply(name, **shm),
        "shared-memory-no-object": bytes([none]) + reply(name, **shm),
        "shared-memory-name-40-bytes": bytes([exact]) + reply(name + b"x" * 22, **shm),
        "shared-memory-name-over-64": bytes([exact]) + reply(b"/" + b"n" * 64, **shm),
        "shared-memory-name-cut-short": bytes([exact]) + reply(name, payloadLength=30, **shm),
        "inline-one-byte-short": bytes([none]) + reply(pixels[:-1], width=2, height=2),
        "inline-cut-short": bytes([none]) + reply(pixels[:10], width=2, height=2,
                                                  payloadLength=64),
        "no-pixels": bytes([none]) + reply(width=2, height=2),
        "zero-pixels": bytes([none]) + reply(pixels, width=0, height=2),
        "too-large": bytes([none]) + reply(pixels, width=8193, height=8192),
        "largest-size": bytes([none]) + reply(pixels, width=8192, height=8192),
        "server-status": bytes([none]) + reply(status=-2006),
        "wrong-magic": bytes([none]) + reply(pixels, magic=b"XXXX", status=-2002, width=2,
                                             height=2),
        "wrong-version": bytes([none]) + reply(pixels, version=3, width=2, height=2),
        "header-cut-short": bytes([none]) + reply(pixels, width=2, height=2)[:50],
        "nothing": bytes([none]),
    }


def revision_seeds():
    return {
        "numbers": reply(session=77, revision=88),
        "with-payload": reply(b"p" * 100, session=1, revision=2),
        "server-status": reply(status=-2002),
        "positive-status": reply(status=7),
        "wrong-magic": reply(magic=b"XXXX"),
        "wrong-version": reply(version=3),
        "header-cut-short": reply()[:60],
        "nothing": b"",
    }


def comp_list_seeds():
    document = b'{"comps":[{"name":"Main"},{"name":"Lower Third"},3,{}],' \
               b'"project":"/p.aep","session":42}'
    return {
        "document": reply(document),
        "zero-byte-inside": reply(b'{"comps":[]}\0tail'),
        "empty": reply(b""),
        "over-16-mib": reply(document, payloadLength=16777217),
        "cut-short": reply(document[:20], payloadLength=len(document)),
        "server-status": reply(status=-2001),
        "wrong-magic": reply(document, magic=b"XXXX"),
        "wrong-version": reply(document, version=3),
        "header-cut-short": reply(document)[:100],
        "nothing": b"",
    }


def create_comp_seeds():
    text = b"t" * 20
    return {
        "created": reply(),
        "created-with-text": reply(b"comp Sent created"),
        "status-with-text": reply(text, status=-2013),
        "status-alone": reply(status=-2014),
        "text-over-the-limit": reply(text, payloadLength=1048576),
        "text-cut-short": reply(b"abc", payloadLength=8),
        "wrong-magic": reply(magic=b"XXXX"),
        "wrong-version": reply(version=3),
        "header-cut-short": reply()[:20],
        "nothing": b"",
    }


if __name__ == "__main__":
    write("link-frame-reply", frame_seeds())
    write("link-revision-reply", revision_seeds())
    write("link-comp-list-reply", comp_list_seeds())
    write("link-create-comp-reply", create_comp_seeds())
