"""Reading maptree stores and published directories by quadtree path, for
the partition tests: a store's tiles (header and data part), a partitioned
store seen as one map, and the documents a client reaches from a published
root. Paths are tuples of child slots (0 rightUp, 1 rightDown, 2 leftUp,
3 leftDown); the published relative positions map onto the same slots."""

import os
import re
import struct
import uuid

from osgeo import gdal

gdal.UseExceptions()

SLOT_OF_RELPOS = {"rightUp": 0, "rightDown": 1, "leftUp": 2, "leftDown": 3}


def read_block(store, number):
    with open(os.path.join(store, str(number)), "rb") as f:
        data = f.read()
    children = struct.unpack("<4i", data[:16])
    return children, data[16:]


def store_tiles(store, prefix=(), stop_level=None, out=None):
    """{path: payload} for every node of the store below prefix; with
    stop_level, nodes at that depth (counted with prefix) are taken but not
    descended into."""
    out = {} if out is None else out
    pending = [(0, prefix)]
    while pending:
        number, path = pending.pop()
        children, payload = read_block(store, number)
        out[path] = payload
        if stop_level is not None and len(path) == stop_level:
            continue
        for slot, child in enumerate(children):
            if child > 0:
                pending.append((child, path + (slot,)))
    return out


def path_of_partition(level, x, y):
    slots = []
    for bit in range(level - 1, -1, -1):
        right = (x >> bit) & 1
        down = (y >> bit) & 1
        slots.append((0 if right else 2) + (1 if down else 0))
    return tuple(slots)


def read_manifest(directory):
    with open(os.path.join(directory, "manifest")) as f:
        text = f.read()
    m = re.fullmatch(r"maptree partitioned store\nlevel (\d+)\n(heights\n)?", text)
    assert m, text
    return int(m.group(1))


def partitions(directory, level):
    parts = os.path.join(directory, "parts")
    found = []
    if not os.path.isdir(parts):
        return found
    for x in os.listdir(parts):
        if not x.isdigit():
            continue
        for y in os.listdir(os.path.join(parts, x)):
            if y.isdigit() and os.path.exists(os.path.join(parts, x, y, "index.dat")):
                found.append((level, int(x), int(y)))
    return sorted(found)


def partitioned_tiles(directory):
    """{path: payload} of a partitioned store: the top store above level k,
    every partition from its root (level k) down. Also the level-k tiles of
    the top store, separately, to check that they copy the partition roots."""
    level = read_manifest(directory)
    top = store_tiles(os.path.join(directory, "top"))
    tiles = {p: v for p, v in top.items() if len(p) < level}
    top_k = {p: v for p, v in top.items() if len(p) == level}
    for (_, x, y) in partitions(directory, level):
        store_tiles(os.path.join(directory, "parts", str(x), str(y)), path_of_partition(level, x, y), out=tiles)
    return tiles, top_k, level


def header(payload):
    scale_x, scale_y, w, h, compression = struct.unpack("<ddiii", payload[:28])
    return scale_x, scale_y, w, h, compression


def decode_jpeg(data):
    """The RGB bytes of a JPEG stream (row-major), by GDAL."""
    name = "/vsimem/%s.jpg" % uuid.uuid4().hex
    gdal.FileFromMemBuffer(name, bytes(data))
    try:
        ds = gdal.Open(name)
        planes = [ds.GetRasterBand(b + 1).ReadRaster() for b in range(ds.RasterCount)]
        return ds.RasterXSize, ds.RasterYSize, planes
    finally:
        gdal.Unlink(name)


def height_difference(a, b):
    """The largest difference of two height tiles' samples (RAW 16-bit,
    most significant byte first, after the 32-byte header); the headers
    must agree."""
    if a[:32] != b[:32] or len(a) != len(b):
        return 1 << 16
    sa = struct.unpack(">%dh" % ((len(a) - 32) // 2), a[32:32 + (len(a) - 32) // 2 * 2])
    sb = struct.unpack(">%dh" % ((len(b) - 32) // 2), b[32:32 + (len(b) - 32) // 2 * 2])
    return max((abs(x - y) for x, y in zip(sa, sb)), default=0)


def max_difference(a, b):
    """The largest sample difference of two JPEG streams of one size."""
    wa, ha, pa = decode_jpeg(a)
    wb, hb, pb = decode_jpeg(b)
    assert (wa, ha) == (wb, hb), ((wa, ha), (wb, hb))
    worst = 0
    for x, y in zip(pa, pb):
        worst = max(worst, max(abs(i - j) for i, j in zip(x, y)))
    return worst


def mean_difference(a, b):
    _, _, pa = decode_jpeg(a)
    _, _, pb = decode_jpeg(b)
    total = sum(sum(abs(i - j) for i, j in zip(x, y)) for x, y in zip(pa, pb))
    return total / sum(len(x) for x in pa)


def read_chunks(path):
    with open(path, "rb") as f:
        data = f.read()
    pos = data.index(b"\n")
    count = int(data[:pos])
    pos += 1
    chunks = []
    for _ in range(count):
        end = data.index(b"\n", pos)
        n = int(data[pos:end])
        chunks.append(data[end + 1:end + 1 + n])
        pos = end + 1 + n
    assert pos == len(data), path
    return chunks


LINK = re.compile(rb'<submaptile relpos="(\w+)"><connections><url address="([^"]+)" /></connections></submaptile>')
OPENING = re.compile(rb'<maptile pos="(\d+)" type="(\w+)" attachment="1" sizex="(\d+)" sizey="(\d+)">')


def published_walk(root_document):
    """{path: (type, sizex, sizey, attachment, file)} of every document a
    client reaches from root_document by the relative addresses."""
    out = {}
    pending = [(os.path.normpath(root_document), ())]
    while pending:
        doc, path = pending.pop()
        xml, attachment = read_chunks(doc)
        m = OPENING.search(xml)
        assert m, doc
        out[path] = (m.group(2).decode(), int(m.group(3)), int(m.group(4)), attachment, doc)
        for relpos, address in LINK.findall(xml):
            child = os.path.normpath(os.path.join(os.path.dirname(doc), address.decode()))
            pending.append((child, path + (SLOT_OF_RELPOS[relpos.decode()],)))
    return out
