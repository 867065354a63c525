#!/usr/bin/env python3
"""Converts a polyline shapefile (.shp) into a tqa line stream.

Each part becomes one polyline, streamed the way contour tracers emit
them: a vertex is finalized by its last segment, so the open front stays
small. A part whose last point repeats its first is written as a ring.
Usage: shp_to_tqa.py in.shp out.tqa [keep_every_nth_vertex]
"""
import struct
import sys


def parts_of(path):
    with open(path, "rb") as f:
        data = f.read()
    pos = 100
    while pos + 8 <= len(data):
        _, words = struct.unpack(">2i", data[pos:pos + 8])
        rec = data[pos + 8:pos + 8 + 2 * words]
        pos += 8 + 2 * words
        shape_type = struct.unpack("<i", rec[:4])[0]
        if shape_type == 0:
            continue
        nparts, npoints = struct.unpack("<2i", rec[36:44])
        starts = list(struct.unpack("<%di" % nparts, rec[44:44 + 4 * nparts]))
        at = 44 + 4 * nparts
        xy = struct.unpack("<%dd" % (2 * npoints), rec[at:at + 16 * npoints])
        at += 16 * npoints
        if shape_type in (13, 15):
            z = struct.unpack("<%dd" % npoints, rec[at + 16:at + 16 + 8 * npoints])
        else:
            z = [0.0] * npoints
        starts.append(npoints)
        for a, b in zip(starts, starts[1:]):
            yield [(xy[2 * i], xy[2 * i + 1], z[i]) for i in range(a, b)]


def main():
    src, dst = sys.argv[1], sys.argv[2]
    every = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    with open(src, "rb") as f:
        head = f.read(100)
    xmin, ymin, xmax, ymax, zmin, zmax = struct.unpack("<6d", head[36:84])
    off = ((xmin + xmax) / 2, (ymin + ymax) / 2, (zmin + zmax) / 2)
    out = ["# converted from %s" % src.split("/")[-1],
           "# offset_d %f %f %f" % off,
           "# bb_min_f %.8g %.8g %.8g" % (xmin - off[0], ymin - off[1], zmin - off[2]),
           "# bb_max_f %.8g %.8g %.8g" % (xmax - off[0], ymax - off[1], zmax - off[2])]
    count = 0  # vertices written so far

    def vertex(p):
        nonlocal count
        out.append("v %.8g %.8g %.8g" % (p[0] - off[0], p[1] - off[1], p[2] - off[2]))
        count += 1
        return count - 1

    def ref(idx, final):
        return str(idx - count) if final else str(idx + 1)

    for pts in parts_of(src):
        ring = len(pts) > 3 and pts[0] == pts[-1]
        if ring:
            pts = pts[:-1]
        if every > 1 and len(pts) > 2 * every:
            pts = pts[:-1:every] + [pts[-1]]
        if len(pts) < 2:
            continue
        first = prev = vertex(pts[0])
        for i, p in enumerate(pts[1:], 1):
            cur = vertex(p)
            last = i == len(pts) - 1
            prev_final = prev != first or not ring
            out.append("l %s %s" % (ref(prev, prev_final), ref(cur, last and not ring)))
            prev = cur
        if ring:
            out.append("l %s %s" % (ref(prev, True), ref(first, True)))
    with open(dst, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
