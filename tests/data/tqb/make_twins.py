#!/usr/bin/env python3
"""Writes twin_le.tqb and twin_be.tqb: the same tqb stream in both byte
orders, encoded here independently of dorvex's own writer."""
import struct


def encode(order):
    e = '<' if order == 'le' else '>'
    out = bytearray([10, 0 if order == 'le' else 1, 1])
    out += struct.pack(e + '3d', 1000.5, -2000.25, 3.0)
    out += bytes([0])
    comments = [b'made by hand', b'']
    out += struct.pack(e + 'i', len(comments))
    for c in comments:
        out += struct.pack(e + 'i', len(c)) + c
    out += struct.pack(e + '2i', 34, 3)
    out += bytes([1]) + struct.pack(e + '6f', -1, -2, -3, 16, 0, 0.032)
    elements = []  # (is_vertex, three packed words)
    for i in range(33):
        elements.append((True, struct.pack(e + '3f', i * 0.5, -i, i * 1e-3)))
    elements.append((False, struct.pack(e + '3i', 1, 2, -1)))
    elements.append((False, struct.pack(e + '3i', 2, -31, -1)))
    elements.append((False, struct.pack(e + '3i', 1, -1, -2)))  # plain index 1
    elements.append((False, struct.pack(e + '3i', 7, -1, -3)))
    elements.append((True, struct.pack(e + '3f', 0.1, 0.2, 0.3)))
    elements.append((False, struct.pack(e + '3i', -1, -34, -1)))
    for start in range(0, len(elements) + 1, 32):
        block = elements[start:start + 32]
        mask = sum(1 << i for i, (v, _) in enumerate(block) if v)
        out += struct.pack(e + 'I', mask)
        for _, words in block:
            out += words
    return bytes(out)


for order in ('le', 'be'):
    with open('twin_%s.tqb' % order, 'wb') as f:
        f.write(encode(order))
