#!/usr/bin/env python3
"""Mutation fuzzer for the modes of lumobake that read a scene directory.

Copies a scene directory (examples/room by default) for every case,
sometimes replaces its geometry by a random scene that the format allows
(many, empty, shared, repeated or huge meshes, records wider than 11
words, textures of every channel count), applies a few random structured
mutations to its files (bytes of the buffer files, words of "meshes.buf",
floats and indices, values and text of "scene.json", the PNG textures and
lightmaps, files replaced by directories, FIFOs or links, or removed),
runs one mode on it ("--pack", "--uv-scales", "--make-atlases" or
"--recode-lightmaps") and checks that the program either succeeded with
complete output or failed with one "[Error]" line, exit status 1 and no
output left behind.

Reported as failures:
  crash      killed by a signal
  sanitizer  an AddressSanitizer / UndefinedBehaviorSanitizer report
  hang       still running after the timeout
  status     exit status other than 0 and 1
  silent     non-zero exit without an "[Error]" line
  error-ok   exit 0 after printing an "[Error]" line
  output     exit 0 with missing or inconsistent output files
  leftover   exit 1 leaving new or changed output files behind
  misleading a write failure reported although nothing blocked the output
  several    more than one "[Error]" line

Every case draws from its own generator seeded by (seed, case number), so
a run is reproducible whatever the parallelism, and one case can be rerun
with --only N. Failing cases are kept under --keep for inspection.

Runs time out after 10 s (30 s for a sanitizer build, which is detected
from the binary); memory is limited per run. --messages counts the error
lines printed, which shows what the cases reach.

A developer tool; the test suite does not run it. Standard library only.

Usage:
  scripts/fuzz_scene.py --binary build-asan/lumobake --cases 3000 -j 3 --keep /tmp/failures
  scripts/fuzz_scene.py --binary build-asan/lumobake --seed 4 --only 869 -v
"""

import argparse
import collections
import concurrent.futures
import copy
import hashlib
import json
import os
import random
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import zlib

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUFFERS = ["faces.buf", "faces16.buf", "vertices.buf", "normals.buf", "uvs0.buf", "meshes.buf"]
PACKED = ["faces.buf", "faces16.buf", "vertices.buf", "normals.buf", "uvs0.buf", "uvs1.buf",
          "meshes.buf", "transforms.buf", "bounds.buf"]
EXTREME_WORDS = [0, -1, 1, 2, 3, 4, 10, 11, 12, 21, 22, 255, 256, 65535, 65536, 65537,
                 2**30, 2**31 - 1, -2**31, -2**31 + 1, 2**31 - 4, 2**24, 0x7ffffffc]
EXTREME_FLOATS = [float("nan"), float("inf"), float("-inf"), 3.4e38, -3.4e38, 1e-45, -0.0,
                  0.0, 1e20, -1e20, 1e-30, 32.0, 32.01, 1.0, 65536.0]
JSON_VALUES = [None, True, False, 0, -1, 1, 0.5, -0.0, 1e308, -1e308, 2**31 - 1, 2**31,
               -2**31 - 1, 2**53 + 1, 2**64, 1e-320, "", "x", "spot", "Spot", "../x",
               "/etc/passwd", "a" * 300, "\u0000", "sub/dir", [], {}, [1, 2], [1, 2, 3],
               [1, 2, 3, 4], ["small/std"], ["large/std", "small/std"], [None, None, None],
               {"id": "x"}, {"name": "x"}, [[1, 2, 3]]]


def json_value(rng):
    # A copy: the table must not grow through the documents it fed.
    return copy.deepcopy(rng.choice(JSON_VALUES))


# ----------------------------------------------------------------------------
# Small file helpers

def read(path):
    # Never a FIFO or device that a mutation put in place of a file.
    if not stat.S_ISREG(os.stat(path).st_mode):
        raise OSError("not a regular file: " + path)
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def words_of(data):
    return list(struct.unpack("<%di" % (len(data) // 4), data[:len(data) // 4 * 4]))


def pack_words(words):
    return struct.pack("<%di" % len(words), *words)


OUTPUT_LIMIT = 64 * 2**20


def read_capped(path, keep=2**20):
    """The first and last `keep` bytes of a file."""
    with open(path, "rb") as f:
        head = f.read(keep)
        size = os.fstat(f.fileno()).st_size
        if size <= 2 * keep:
            return head + f.read()
        f.seek(size - keep)
        return head + b"\n[... %d bytes ...]\n" % (size - 2 * keep) + f.read()


def copy_tree(src, dst):
    """Copies a case directory; FIFOs are recreated, not opened."""
    def copy(s, d):
        if stat.S_ISFIFO(os.lstat(s).st_mode):
            os.mkfifo(d)
        else:
            shutil.copy2(s, d)
    shutil.copytree(src, dst, symlinks=True, copy_function=copy)


def files_under(root):
    out = []
    for base, dirs, files in os.walk(root):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(base, d))]:
            out.append(os.path.relpath(os.path.join(base, name), root))
    return sorted(out)


def snapshot(root):
    """Relative path -> content hash (or a marker for non-regular files)."""
    shot = {}
    for rel in files_under(root):
        path = os.path.join(root, rel)
        if os.path.islink(path) or not os.path.isfile(path):
            shot[rel] = "special"
            continue
        try:
            shot[rel] = hashlib.sha1(read(path)).hexdigest()
        except OSError:
            shot[rel] = "unreadable"
    return shot


# ----------------------------------------------------------------------------
# PNG writer (to make valid, odd and lying images)

def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)


def make_png(rng, width, height, color_type=2, depth=8, rows=None, lie=None, interlace=0):
    """A PNG of the given kind; `lie` = (w, h) declares another size in the
    header while the data keeps the real one (a decompression bomb or a
    short image)."""
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[color_type]
    bpp = max(1, channels * depth // 8)
    raw = bytearray()
    for _ in range(height):
        raw.append(0)
        raw.extend(rng.getrandbits(8) for _ in range(width * bpp))
    if rows is not None:
        raw = raw[:rows * (1 + width * bpp)]
    w, h = lie if lie else (width, height)
    ihdr = struct.pack(">IIBBBBB", w, h, depth, color_type, 0, 0, interlace)
    out = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr)
    if color_type == 3:
        out += png_chunk(b"PLTE", bytes(rng.getrandbits(8) for _ in range(3 * 16)))
    out += png_chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + png_chunk(b"IEND", b"")
    return out


def random_png(rng, channels=None):
    kinds = {1: [(0, 8), (0, 16), (3, 8)], 2: [(4, 8)], 3: [(2, 8), (2, 16)], 4: [(6, 8), (6, 16)]}
    if channels is None:
        channels = rng.choice([1, 2, 3, 3, 4, 4])
    color_type, depth = rng.choice(kinds[channels])
    w = rng.choice([1, 1, 2, 3, 7, 16, 64, 130, 300, 2049])
    h = rng.choice([1, 1, 2, 3, 7, 16, 64, 130, 300])
    if w * h > 100000:
        h = max(1, 100000 // w)
    return make_png(rng, w, h, color_type, depth, interlace=rng.choice([0, 0, 0, 1]))


def bomb_png(rng, channels=3):
    color_type = {1: 0, 3: 2, 4: 6}[channels]
    size = rng.choice([(30000, 30000), (65535, 65535), (2**31 - 1, 1), (1, 2**31 - 1),
                       (100000, 100000), (0, 5), (5, 0), (2**31, 2**31), (46341, 46341),
                       (16385, 16384), (4096, 4096)])
    return make_png(rng, 4, 4, color_type, 8, lie=size)


# ----------------------------------------------------------------------------
# Mutations; each takes (rng, case) and appends a description to case.log.

class Case:
    def __init__(self, number, seed, root, scene, mode):
        self.number = number
        self.rng = random.Random("%d/%d" % (seed, number))
        self.root = root
        self.scene = scene
        self.mode = mode
        self.log = []
        self.obstructs_output = False
        self.args = []
        self.lightmap_count = 0

    def path(self, *parts):
        return os.path.join(self.scene, *parts)

    def note(self, text):
        self.log.append(text)


def existing_buffers(case):
    return [b for b in BUFFERS if os.path.isfile(case.path("raw", b))]


def mutate_bytes(case):
    rng = case.rng
    names = existing_buffers(case)
    if not names:
        return
    name = rng.choice(names)
    data = bytearray(read(case.path("raw", name)))
    op = rng.choice(["flip", "insert", "delete", "truncate", "append"])
    if op == "flip" and data:
        for _ in range(rng.randint(1, 8)):
            i = rng.randrange(len(data))
            data[i] ^= 1 << rng.randrange(8)
    elif op == "insert":
        i = rng.randint(0, len(data))
        data[i:i] = bytes(rng.getrandbits(8) for _ in range(rng.choice([1, 2, 3, 4, 8, 44])))
    elif op == "delete" and data:
        i = rng.randrange(len(data))
        del data[i:i + rng.choice([1, 2, 3, 4, 8, 44])]
    elif op == "truncate":
        data = data[:rng.randint(0, len(data))]
    else:
        data += bytes(rng.getrandbits(8) for _ in range(rng.choice([1, 2, 4, 6, 12, 400])))
    write(case.path("raw", name), bytes(data))
    case.note("%s %s -> %d bytes" % (op, name, len(data)))


def mutate_mesh_words(case):
    rng = case.rng
    path = case.path("raw", "meshes.buf")
    if not os.path.isfile(path):
        return
    words = words_of(read(path))
    if len(words) < 2:
        return
    for _ in range(rng.randint(1, 3)):
        if rng.random() < 0.15:
            i = 1
        elif len(words) > 2:
            per = words[1] if words[1] > 0 else 11
            record = rng.randrange(max(1, (len(words) - 2) // max(per, 1)))
            field = rng.randrange(11)
            i = min(len(words) - 1, 2 + record * per + field)
        else:
            i = rng.randrange(len(words))
        if rng.random() < 0.7:
            value = rng.choice(EXTREME_WORDS)
        else:
            value = words[i] + rng.choice([-8, -4, -2, -1, 1, 2, 4, 8, 12, 48])
        value = max(-2**31, min(2**31 - 1, value))
        words[i] = value
        case.note("meshes.buf word %d = %d" % (i, value))
    write(path, pack_words(words))


def mutate_floats(case):
    rng = case.rng
    name = rng.choice(["vertices.buf", "uvs0.buf"])
    path = case.path("raw", name)
    if not os.path.isfile(path):
        return
    data = read(path)
    n = len(data) // 4
    if n == 0:
        return
    values = list(struct.unpack("<%df" % n, data[:4 * n]))
    # Non-finite positions are refused on reading; mostly finite ones then.
    extremes = FINITE_EXTREMES if name == "vertices.buf" and rng.random() < 0.8 else EXTREME_FLOATS
    if rng.random() < 0.2:
        value = rng.choice(extremes)
        values = [value] * n
        case.note("%s all = %r" % (name, value))
    else:
        for _ in range(rng.randint(1, 4)):
            i = rng.randrange(n)
            values[i] = rng.choice(extremes)
            case.note("%s float %d = %r" % (name, i, values[i]))
    write(path, struct.pack("<%df" % n, *values) + data[4 * n:])


def mutate_indices(case):
    rng = case.rng
    name = rng.choice([b for b in ["faces16.buf", "faces.buf"]])
    path = case.path("raw", name)
    if name == "faces.buf" and not os.path.isfile(path):
        # Move every mesh to 32-bit indices.
        src = case.path("raw", "faces16.buf")
        mpath = case.path("raw", "meshes.buf")
        if not (os.path.isfile(src) and os.path.isfile(mpath)):
            return
        i16 = read(src)
        i32 = struct.unpack("<%dH" % (len(i16) // 2), i16[:len(i16) // 2 * 2])
        write(path, struct.pack("<%dI" % len(i32), *i32))
        words = words_of(read(mpath))
        for s in range(2, len(words) - 10, 11):
            words[s + 2] = rng.choice([0, 2, -1, 4])
            words[s + 3] *= 2
        write(mpath, pack_words(words))
        case.note("indices moved to faces.buf")
        return
    if not os.path.isfile(path):
        return
    size = 2 if name == "faces16.buf" else 4
    data = bytearray(read(path))
    n = len(data) // size
    if n == 0:
        return
    fmt = "<H" if size == 2 else "<I"
    for _ in range(rng.randint(1, 3)):
        i = rng.randrange(n)
        value = rng.choice([0, 1, 3, 4, 5, 7, 8, 11, 12, 23, 24, 0xffff, 0xfffe, 2**31, 0xffffffff])
        value &= (1 << (8 * size)) - 1
        data[i * size:(i + 1) * size] = struct.pack(fmt, value)
        case.note("%s index %d = %d" % (name, i, value))
    write(path, bytes(data))


def json_paths(value, prefix=()):
    yield prefix
    if isinstance(value, dict):
        for k, v in value.items():
            yield from json_paths(v, prefix + (k,))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from json_paths(v, prefix + (i,))


def json_get(doc, path):
    for p in path:
        doc = doc[p]
    return doc


def deep(depth, leaf):
    text = "[" * depth + json.dumps(leaf) + "]" * depth
    return text


def load_scene_json(case):
    path = case.path("scene.json")
    try:
        return json.loads(read(path).decode("utf-8"))
    except (OSError, ValueError):
        return None


def save_scene_json(case, doc, raw_text=None):
    text = raw_text if raw_text is not None else json.dumps(doc)
    write(case.path("scene.json"), text.encode("utf-8", "surrogatepass"))


TARGETED_JSON = [
    # (description, function(doc, rng) -> None)
    ("texture id", lambda d, r: d["materials"][0]["baseColorTexture"].__setitem__(
        "id", r.choice(["../plaster", "plaster/..", "", "sub/plaster", "/tmp/x", "plaster\u0000x",
                        "x" * 5000, "a\\..\\b", ".", "raw", "atlases/o0", "plaster"]))),
    ("texture rawExt", lambda d, r: d["materials"][0]["baseColorTexture"].__setitem__(
        "rawExt", r.choice(["", "PNG", "exr", "buf", "png/", "png.", 5, None]))),
    ("texture alpha", lambda d, r: d["materials"][0]["baseColorTexture"].__setitem__(
        "alpha", r.choice([True, False, 1, "true"]))),
    ("drop webFormats", lambda d, r: d["materials"][0]["baseColorTexture"].pop("webFormats", None)),
    ("stdExt bmp", lambda d, r: d["materials"][0]["baseColorTexture"].__setitem__("stdExt", "bmp")),
    ("shared texture", lambda d, r: d["materials"][1].__setitem__(
        r.choice(["baseColorTexture", "roughnessTexture", "bumpTexture"]),
        dict(d["materials"][0]["baseColorTexture"], alpha=r.choice([True, False])))),
    ("emissive", lambda d, r: d["materials"][r.randrange(2)].__setitem__("emissive", True)),
    ("drop materials", lambda d, r: d.__setitem__("materials", d["materials"][:r.randrange(2)])),
    ("many materials", lambda d, r: d.__setitem__("materials", d["materials"] * r.choice([2, 50]))),
    ("light type", lambda d, r: d["lights"][0].__setitem__(
        "type", r.choice(["Spot", "", "area", None, 1]))),
    ("light instances", lambda d, r: d["lights"][0].__setitem__(
        "instances", r.choice([[], [{}], [{"position": [0, 0, 0]}], {"position": [0, 0, 0]}]))),
    ("node config", lambda d, r: d["nodes"][0].__setitem__(
        "config", r.choice(["Nope", "", 3, None]))),
    ("node id", lambda d, r: d["nodes"][r.randrange(len(d["nodes"]))].__setitem__(
        "id", r.choice([0, -1, 2**31 - 1, -2**31, 2**31, 1.5, 1e10, "1", None, 3]))),
    ("resolution", lambda d, r: d["nodeConfigs"][r.randrange(3)].__setitem__(
        "lightmapResolution", r.choice([0, -1, 1e30, -1e30, 1e-30, 1e308, 5e-324, "24", None]))),
    ("deep nodes", lambda d, r: d.__setitem__("nodes", nested_nodes(r.choice([100, 2000, 5000])))),
    ("many nodes", lambda d, r: d.__setitem__(
        "nodes", [{"config": "Box", "id": i} for i in range(r.choice([1000, 20000]))])),
    ("duplicate config", lambda d, r: d["nodeConfigs"].append({"name": "Room"})),
    ("hslOffset", lambda d, r: d["materials"][0].__setitem__(
        "baseColorTextureCorrection", {"contrast": r.choice([0, 1e38, "x"]),
                                       "hslOffset": r.choice([[1, 2, 3], [1, 2, 3, 4], [], "x"])})),
    ("baseColor", lambda d, r: d["materials"][1].__setitem__(
        "baseColor", r.choice([[1, 2], [1, 2, 3, 4], [None, 1, 1], "red", [1e39, 0, 0]]))),
]


def nested_nodes(depth):
    node = {"config": "Box", "id": 12}
    for i in range(depth):
        node = {"config": "Surface", "id": 1000 + i, "children": [node]}
    return [node]


def mutate_json_value(case):
    rng = case.rng
    doc = load_scene_json(case)
    if doc is None:
        return
    # Copies of a document that already holds a huge string would be huge.
    small = os.path.getsize(case.path("scene.json")) < 2**20
    if rng.random() < 0.5:
        desc, func = rng.choice(TARGETED_JSON)
        if not small and desc.startswith("many"):
            return
        try:
            func(doc, rng)
        except (KeyError, IndexError, TypeError, AttributeError, ValueError):
            return
        case.note("json: " + desc)
        save_scene_json(case, doc)
        return
    paths = list(json_paths(doc))
    path = rng.choice(paths)
    op = rng.choice(["replace", "replace", "delete", "add", "deep", "huge", "repeat"])
    if not path or (not small and op in ("huge", "repeat")):
        op = "replace"
    parent = json_get(doc, path[:-1]) if path else None
    key = path[-1] if path else None
    if op == "replace":
        value = json_value(rng)
        if not path:
            doc = value
        else:
            parent[key] = value
        case.note("json %s = %s" % (list(path), json.dumps(value)[:60]))
    elif op == "delete":
        del parent[key]
        case.note("json delete %s" % list(path))
    elif op == "add":
        target = json_get(doc, path)
        if isinstance(target, dict):
            k = rng.choice(["name", "id", "config", "children", "stdExt", "emissive", "instances",
                            "type", "atlases", "lightmapResolution", "extra", "webFormats"])
            target[k] = json_value(rng)
            case.note("json add %s.%s" % (list(path), k))
        elif isinstance(target, list):
            target.append(json_value(rng))
            case.note("json append %s" % list(path))
    elif op == "deep":
        marker = "@@DEEP@@"
        parent[key] = marker
        depth = rng.choice([100, 4000, 5000, 100000])
        text = json.dumps(doc).replace('"%s"' % marker, deep(depth, 1))
        case.note("json deep %s depth %d" % (list(path), depth))
        save_scene_json(case, None, text)
        return
    elif op == "huge":
        parent[key] = "h" * rng.choice([100000, 5000000])
        case.note("json huge string at %s" % list(path))
    else:
        target = json_get(doc, path)
        if isinstance(target, list) and target:
            target.extend([target[0]] * rng.choice([10, 1000]))
            case.note("json repeat %s" % list(path))
    save_scene_json(case, doc)


def mutate_json_text(case):
    rng = case.rng
    path = case.path("scene.json")
    if not os.path.isfile(path):
        return
    data = bytearray(read(path))
    op = rng.choice(["truncate", "byte", "empty", "bom", "nul", "utf8", "nan", "trailing",
                     "comment", "top-array", "whitespace"])
    if op == "truncate":
        data = data[:rng.randint(0, len(data))]
    elif op == "byte" and data:
        data[rng.randrange(len(data))] = rng.getrandbits(8)
    elif op == "empty":
        data = bytearray()
    elif op == "bom":
        data = bytearray(b"\xef\xbb\xbf") + data
    elif op == "nul":
        data[rng.randint(0, len(data)):0] = b"\x00"
    elif op == "utf8":
        data = data.replace(b'"Plaster"', b'"Pl\xff\xfeaster"', 1)
    elif op == "nan":
        data = re.sub(rb"\b150\.0\b", rng.choice([b"NaN", b"Infinity", b"1e400", b"-1e400"]),
                      bytes(data), count=1)
    elif op == "trailing":
        data += b" garbage"
    elif op == "comment":
        data = bytearray(b"// c\n") + data
    elif op == "top-array":
        data = bytearray(b"[") + data + b"]"
    else:
        data = bytearray(b" \n\t") + data + b"\n\n"
    write(path, bytes(data))
    case.note("scene.json text %s" % op)


def texture_paths(case):
    root = case.path("raw", "textures")
    if not os.path.isdir(root):
        return []
    return [os.path.join(root, n) for n in sorted(os.listdir(root)) if n.endswith(".png")]


def mutate_png_file(case, path):
    rng = case.rng
    if not os.path.isfile(path):
        return
    data = bytearray(read(path))
    op = rng.choice(["flip", "truncate", "empty", "random", "bomb", "other-kind", "header"])
    if op == "flip" and data:
        for _ in range(rng.randint(1, 6)):
            i = rng.randrange(len(data))
            data[i] ^= 1 << rng.randrange(8)
    elif op == "truncate":
        data = data[:rng.randint(0, len(data))]
    elif op == "empty":
        data = bytearray()
    elif op == "random":
        data = bytearray(rng.getrandbits(8) for _ in range(rng.choice([8, 100, 1000])))
    elif op == "bomb":
        data = bytearray(bomb_png(rng, rng.choice([1, 3, 4])))
    elif op == "other-kind":
        data = bytearray(random_png(rng))
    else:
        data = bytearray(b"\x89PNG\r\n\x1a\n") + bytes(rng.getrandbits(8) for _ in range(40))
    write(path, bytes(data))
    case.note("png %s %s -> %d bytes" % (op, os.path.relpath(path, case.root), len(data)))


def mutate_png(case):
    paths = texture_paths(case) + lightmap_paths(case)
    if paths:
        mutate_png_file(case, case.rng.choice(paths))


def replace_by_directory(case):
    rng = case.rng
    candidates = ["scene.json", "raw/meshes.buf", "raw/vertices.buf", "raw/normals.buf",
                  "raw/uvs0.buf", "raw/faces16.buf", "raw/faces.buf", "raw/textures/plaster.png",
                  "uvs1.buf"]
    candidates += [os.path.relpath(p, case.scene) for p in lightmap_paths(case)]
    rel = rng.choice(candidates)
    path = case.path(rel)
    if os.path.isdir(path):
        return
    if os.path.exists(path):
        os.remove(path)
    os.makedirs(path)
    if rel == "uvs1.buf":
        case.obstructs_output = True
    case.note("directory in place of %s" % rel)


def remove_file(case):
    rng = case.rng
    rel = rng.choice(["scene.json", "raw/meshes.buf", "raw/vertices.buf", "raw/normals.buf",
                      "raw/uvs0.buf", "raw/faces16.buf", "raw/textures/plaster.png", "raw/textures"])
    path = case.path(rel)
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)
    else:
        return
    case.note("removed %s" % rel)


def special_file(case):
    rng = case.rng
    rel = rng.choice(["scene.json", "raw/meshes.buf", "raw/vertices.buf", "raw/faces16.buf",
                      "raw/textures/plaster.png", "uvs1.buf"])
    path = case.path(rel)
    if os.path.isdir(path):
        return
    if os.path.exists(path):
        os.remove(path)
    kind = rng.choice(["fifo", "loop", "dangling", "devnull", "devzero"])
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "loop":
        os.symlink(os.path.basename(path), path)
    elif kind == "dangling":
        os.symlink("nowhere", path)
    elif kind == "devnull":
        os.symlink("/dev/null", path)
    else:
        os.symlink("/dev/zero", path)
    if rel == "uvs1.buf" and kind != "dangling":
        case.obstructs_output = True
    case.note("%s in place of %s" % (kind, rel))


def add_packed_lightmap_uvs(case):
    """A packed "uvs1.buf" and lightmap words in the raw records, so that the
    pack mode reads lightmap UVs."""
    rng = case.rng
    mpath = case.path("raw", "meshes.buf")
    if not os.path.isfile(mpath):
        return
    words = words_of(read(mpath))
    if len(words) < 2 or words[1] < 11:
        return
    per = words[1]
    per_corner = rng.random() < 0.5
    offset = 0
    for s in range(2, len(words) - per + 1, per):
        count = 3 * words[s + 4] if per_corner else words[s + 6]
        if count < 0 or count > 10**6:
            continue
        words[s + 9] = offset * 2
        words[s + 10] = rng.choice([-1, 0, 0, 1])
        offset += 2 * count
    write(mpath, pack_words(words))
    extra = rng.choice([0, 0, 0, 1, -2, 2, 7])
    n = max(0, offset + extra)
    write(case.path("uvs1.buf"), bytes(rng.getrandbits(8) for _ in range(2 * n)) +
          (b"\x01" if rng.random() < 0.1 else b""))
    if per_corner:
        case.args.append("--pack-obsolete-uv-format")
    case.note("packed uvs1.buf %d values%s" % (n, " (per corner)" if per_corner else ""))


def atlas_ready(case):
    """Texture UVs inside the unit square, so the base colour texture is
    atlased; sometimes with alpha, a second texture and other image kinds."""
    rng = case.rng
    path = case.path("raw", "uvs0.buf")
    data = read(path)
    values = struct.unpack("<%df" % (len(data) // 4), data)
    values = [(v + 1.5) / 4.5 for v in values]
    write(path, struct.pack("<%df" % len(values), *values))
    doc = load_scene_json(case)
    if rng.random() < 0.4:
        doc["materials"][0]["baseColorTexture"]["alpha"] = True
        write(case.path("raw", "textures", "plaster.png"), random_png(rng, 4))
    elif rng.random() < 0.3:
        write(case.path("raw", "textures", "plaster.png"), random_png(rng, 3))
    if rng.random() < 0.3:
        # A second material sharing the texture with other UV scales.
        doc["materials"].append(dict(doc["materials"][0], name="Copy"))
    save_scene_json(case, doc)
    case.note("atlas-ready uvs%s" % (" alpha" if doc["materials"][0]["baseColorTexture"].get(
        "alpha") else ""))


FINITE_EXTREMES = [x for x in EXTREME_FLOATS if x == x and abs(x) != float("inf")]


def random_position(rng, magnitude, non_finite):
    if rng.random() < 0.01:
        return rng.choice(EXTREME_FLOATS if non_finite else FINITE_EXTREMES)
    return rng.uniform(-magnitude, magnitude)


def generate_scene(case):
    """Replaces the geometry by a random scene that the format allows:
    many or no meshes, degenerate and repeated triangles, shared and
    copied geometry (repeats), meshes past 65536 vertices, records wider
    than 11 words, odd but valid offsets, and up to four materials with
    textures of every channel count."""
    rng = case.rng
    positions, normals, uvs, faces16, faces32, records = [], bytearray(), [], [], [], []
    mesh_count = rng.choice([0, 1, 1, 2, 3, 5, 8, 20])
    materials = rng.randint(1, 4)
    ids = rng.sample(range(-5, 100), mesh_count) if rng.random() < 0.8 else \
        [rng.choice([0, 1, -1, 2**31 - 1, -2**31]) for _ in range(mesh_count)]
    unit_uvs = rng.random() < 0.5
    # Rarely: a reader that refuses them would end every such case early.
    non_finite = rng.random() < 0.05
    previous = None
    for k in range(mesh_count):
        kind = rng.choice(["grid", "grid", "random", "copy", "empty", "big", "alias"])
        if kind == "copy" and previous is None:
            kind = "grid"
        if kind == "alias" and not records:
            kind = "random"
        if kind == "alias":
            # Another id on the very same ranges.
            record = list(rng.choice(records))
            record[0] = ids[k]
            records.append(record)
            continue
        if kind == "copy":
            # A moved and turned copy: the pack mode links it as a repeat.
            verts, tris, has_uv = previous
            dx, dy, dz = (rng.uniform(-10, 10) for _ in range(3))
            verts = [(x + dx, -y + dy, z + dz) for x, y, z in verts] if rng.random() < 0.5 else \
                [(x + dx, y + dy, z + dz) for x, y, z in verts]
            vuv = None
        elif kind == "empty":
            verts, tris = [], []
            has_uv = rng.random() < 0.5
        else:
            if kind == "big":
                n = rng.choice([65536, 65537, 70000])
            elif kind == "grid":
                n = rng.choice([3, 4, 9, 16, 100, 400])
            else:
                n = rng.choice([1, 2, 3, 5, 30, 300])
            magnitude = rng.choice([1e-30, 1e-3, 0.05, 1.0, 10.0, 20.0, 1e6, 1e30])
            if kind == "grid":
                side = max(2, int(n ** 0.5))
                verts = [(i * magnitude / side, j * magnitude / side, rng.choice([0.0, 0.001 * i]))
                         for i in range(side) for j in range(side)]
                tris = []
                for i in range(side - 1):
                    for j in range(side - 1):
                        a, b = i * side + j, (i + 1) * side + j
                        tris += [(a, b, b + 1), (a, b + 1, a + 1)]
            else:
                verts = [tuple(random_position(rng, magnitude, non_finite) for _ in range(3))
                         for _ in range(n)]
                tris = [tuple(rng.randrange(n) for _ in range(3))
                        for _ in range(rng.choice([0, 1, n, 2 * n]))]
            has_uv = rng.random() < 0.7
        if kind != "copy" or previous is None:
            vuv = None
        if has_uv:
            if vuv is None:
                scale = rng.choice([1.0, 1.0, 2.0, 33.0, 1e-6, 1e9])
                if unit_uvs and kind != "copy":
                    vuv = [(rng.random(), rng.random()) for _ in verts]
                else:
                    vuv = [(rng.uniform(-scale, scale), rng.uniform(-scale, scale)) for _ in verts]
        previous = (verts, tris, has_uv)
        use16 = len(verts) <= 65536 and rng.random() < 0.8
        index_list = faces16 if use16 else faces32
        first_index = len(index_list)
        for t in tris:
            index_list.extend(t)
        first_vertex = len(positions) // 3
        for v in verts:
            positions.extend(v)
        normal_offset = len(normals)
        for _ in verts:
            normals.extend(struct.pack("<bb", rng.randint(-128, 127), rng.randint(-128, 127)))
        uv_offset = -1
        if has_uv:
            uv_offset = len(uvs) * 4
            for uv in (vuv or [(0.5, 0.5)] * len(verts)):
                uvs.extend(uv)
        records.append([ids[k], rng.randrange(materials), 1 if use16 else rng.choice([0, 2, 4]),
                        first_index * (2 if use16 else 4), len(tris), first_vertex * 12,
                        len(verts), normal_offset, uv_offset, -1, -1])
    per = rng.choice([11, 11, 11, 12, 22, 40])
    words = [1, per]
    for r in records:
        words += r + [rng.getrandbits(31) for _ in range(per - 11)]
    raw = case.path("raw")
    write(os.path.join(raw, "vertices.buf"), struct.pack("<%df" % len(positions), *positions))
    write(os.path.join(raw, "normals.buf"), bytes(normals))
    write(os.path.join(raw, "uvs0.buf"), struct.pack("<%df" % len(uvs), *uvs))
    write(os.path.join(raw, "faces16.buf"), struct.pack("<%dH" % len(faces16), *faces16))
    if faces32 or rng.random() < 0.5:
        write(os.path.join(raw, "faces.buf"), struct.pack("<%dI" % len(faces32), *faces32))
    write(os.path.join(raw, "meshes.buf"), pack_words(words))

    doc = load_scene_json(case)
    textures = []
    for t in range(rng.randint(1, 3)):
        alpha = rng.random() < 0.4
        name = "tex%d" % t
        write(case.path("raw", "textures", name + ".png"),
              random_png(rng, rng.choice([4, 4, 3, 1]) if alpha else rng.choice([3, 3, 3, 4])))
        textures.append({"id": name, "rawExt": "png", "alpha": alpha})
    doc["materials"] = []
    for m in range(materials):
        material = {"name": rng.choice(["M%d" % m, "Same"])}
        if rng.random() < 0.8:
            material["baseColorTexture"] = dict(rng.choice(textures))
        if rng.random() < 0.15:
            material[rng.choice(["roughnessTexture", "metallicTexture", "bumpTexture"])] = \
                dict(rng.choice(textures))
        doc["materials"].append(material)
    doc["nodes"] = [{"config": rng.choice(["Room", "Surface", "Box"]), "id": i}
                    for i in ids if rng.random() < 0.9]
    save_scene_json(case, doc)
    case.note("generated %d meshes (%s), %d materials, %d words per record" % (
        mesh_count, "unit uvs" if unit_uvs else "any uvs", materials, per))


def lightmap_paths(case):
    d = os.path.join(case.root, "lightmaps")
    if not os.path.isdir(d):
        return []
    return [os.path.join(d, n) for n in sorted(os.listdir(d))]


def make_lightmaps(case, dual):
    rng = case.rng
    d = os.path.join(case.root, "lightmaps")
    os.makedirs(d, exist_ok=True)
    count = rng.choice([1, 1, 2, 3])
    for i in range(count):
        w, h = rng.choice([(1, 1), (4, 4), (16, 8), (64, 64)])
        if dual:
            write(os.path.join(d, "lightmap-rgb%d.png" % i), make_png(rng, w, h, 2))
            write(os.path.join(d, "lightmap-m%d.png" % i), make_png(rng, w, h, 0))
        else:
            write(os.path.join(d, "lightmap-rgbm%d.png" % i), make_png(rng, w, h, 6))
    case.lightmap_count = count + rng.choice([0, 0, 0, 0, 1])
    case.args += ["--recode-lightmaps", "--recode-lightmaps-count", str(case.lightmap_count),
                  "--lightmap-dir", d]
    if dual:
        case.args.append("--recode-lightmaps-dual-input")
    if rng.random() < 0.2:
        case.args += ["--recode-lightmaps-input-scale",
                      rng.choice(["0", "-1", "1e38", "nan", "inf", "8"])]
    case.note("%d lightmaps%s, count %d" % (count, " (dual)" if dual else "", case.lightmap_count))


SCENE_MUTATIONS = [
    (mutate_bytes, 6), (mutate_mesh_words, 8), (mutate_floats, 4), (mutate_indices, 3),
    (mutate_json_value, 8), (mutate_json_text, 3), (mutate_png, 3), (replace_by_directory, 1),
    (remove_file, 1), (special_file, 1),
]


def pick(rng, table):
    total = sum(w for _, w in table)
    x = rng.uniform(0, total)
    for f, w in table:
        x -= w
        if x <= 0:
            return f
    return table[-1][0]


# ----------------------------------------------------------------------------
# Checks of the output

def check_packed(scene):
    """None when the nine packed files describe consistent records."""
    sizes = {}
    for name in PACKED:
        path = os.path.join(scene, name)
        if not os.path.isfile(path):
            return "missing packed " + name
        sizes[name] = os.path.getsize(path)
    words = words_of(read(os.path.join(scene, "meshes.buf")))
    if len(words) < 2 or words[0] != 1 or words[1] != 22 or (len(words) - 2) % 22:
        return "bad meshes.buf header"
    n = (len(words) - 2) // 22
    if sizes["transforms.buf"] != 64 * n or sizes["bounds.buf"] != 28 * n:
        return "transforms/bounds size does not match %d records" % n
    faces16 = read(os.path.join(scene, "faces16.buf"))
    faces32 = read(os.path.join(scene, "faces.buf"))
    for k in range(n):
        w = words[2 + 22 * k: 2 + 22 * (k + 1)]
        wide = 2 if w[2] == 1 else 4
        tri, verts = w[4], w[6]
        if tri < 0 or verts < 0:
            return "record %d negative counts" % k
        index_file = faces16 if wide == 2 else faces32
        if w[3] < 0 or w[3] + 3 * tri * wide > len(index_file):
            return "record %d indices out of range" % k
        fmt = "<%d%s" % (3 * tri, "H" if wide == 2 else "I")
        for v in struct.unpack(fmt, index_file[w[3]:w[3] + 3 * tri * wide]):
            if v >= verts:
                return "record %d index %d >= vertex count %d" % (k, v, verts)
        steps = w[18]
        pwidth = 1 if steps <= 127 else 2 if steps <= 32767 else 4
        if w[5] < 0 or w[5] + 3 * verts * pwidth > sizes["vertices.buf"]:
            return "record %d positions out of range" % k
        if w[7] < 0 or w[7] + 2 * verts > sizes["normals.buf"]:
            return "record %d normals out of range" % k
        if w[8] != -1:
            uwidth = 2 if w[20] == 4096 else 4
            if w[8] < 0 or w[8] + 2 * verts * uwidth > sizes["uvs0.buf"]:
                return "record %d uvs0 out of range" % k
        if w[9] != -1 and (w[9] < 0 or w[9] + 4 * verts > sizes["uvs1.buf"]):
            return "record %d uvs1 out of range" % k
    return None


def check_success(case, before, after):
    new = sorted(set(after) - set(before))
    temp = [p for p in new if re.search(r"\.(tmp|part)", p)]
    if temp:
        return "temporary files left: %s" % temp[:3]
    if case.mode == "pack":
        return check_packed(case.scene)
    if case.mode == "uv-scales":
        try:
            doc = json.loads(read(os.path.join(case.root, "uv-scales.json")))
        except (OSError, ValueError) as e:
            return "uv-scales.json unreadable: %s" % e
        if not isinstance(doc, dict):
            return "uv-scales.json not an object"
        return None
    if case.mode == "make-atlases":
        try:
            doc = json.loads(read(case.path("scene.json")).decode("utf-8", "surrogateescape"))
        except (OSError, ValueError) as e:
            return "scene.json unreadable after atlases: %s" % e
        for atlas in doc.get("atlases", []):
            name = atlas["id"][len("atlases/"):]
            path = case.path("raw", "textures", "atlases", name + ".png")
            if not os.path.isfile(path) or read(path)[:8] != b"\x89PNG\r\n\x1a\n":
                return "atlas %s missing or not a PNG" % atlas["id"]
        return None
    if case.mode == "recode":
        for i in range(case.lightmap_count):
            path = os.path.join(case.root, "lightmaps", "lightmap-rgbm%d.png" % i)
            if not os.path.isfile(path) or read(path)[:8] != b"\x89PNG\r\n\x1a\n":
                return "recoded lightmap %d missing or not a PNG" % i
        return None
    return None


def check_failure(case, before, after):
    changed = sorted(p for p in after if p not in before or
                     (after[p] != before[p] and after[p] != "special"))
    if changed:
        return "files written or changed by a failed run: %s" % changed[:4]
    return None


# ----------------------------------------------------------------------------
# Running one case

SANITIZER = re.compile(r"ERROR: (Address|Leak|Thread|Memory)Sanitizer|runtime error:|rss limit|"
                       r"SUMMARY: (Address|Undefined)")


def signature(kind, stderr, detail):
    if kind == "sanitizer":
        m = re.search(r"SUMMARY: \S+ (.*)", stderr)
        if m:
            return "sanitizer: " + m.group(1)[:160]
        m = re.search(r"(\S+:\d+:\d+: runtime error: [^\n]*)", stderr)
        if m:
            return "sanitizer: " + re.sub(r"\d+", "N", m.group(1))[:160]
        m = re.search(r"ERROR: \S+: ([^\n]*)", stderr)
        return "sanitizer: " + (m.group(1)[:100] if m else "?")
    if kind in ("crash", "status"):
        frames = re.findall(r"#\d+ 0x[0-9a-f]+ in (\S+)", stderr)
        return "%s: %s %s" % (kind, detail, " < ".join(frames[1:4]))
    return "%s: %s" % (kind, re.sub(r"/tmp/\S+", "PATH", detail)[:160])


def run_case(args, number):
    root = tempfile.mkdtemp(prefix="lumofuzz-%d-" % number, dir=args.workdir)
    try:
        return run_case_in(args, number, root)
    finally:
        for path in (root, root + ".input"):
            shutil.rmtree(path, ignore_errors=True)
        for path in (root + ".stdout", root + ".stderr"):
            if os.path.exists(path):
                os.remove(path)


def run_case_in(args, number, root):
    scene = os.path.join(root, "scene")
    copy_tree(args.source, scene)
    rng_mode = random.Random("%d/%d/mode" % (args.seed, number))
    mode = rng_mode.choices(args.modes, weights=[{"pack": 3, "uv-scales": 2, "make-atlases": 3,
                                                  "recode": 1.5}[m] for m in args.modes])[0]
    case = Case(number, args.seed, root, scene, mode)
    rng = case.rng
    try:
        if mode == "recode":
            make_lightmaps(case, dual=rng.random() < 0.4)
            for _ in range(rng.randint(0, 2)):
                if lightmap_paths(case) and rng.random() < 0.7:
                    mutate_png_file(case, rng.choice(lightmap_paths(case)))
                elif rng.random() < 0.5:
                    replace_by_directory(case)
                else:
                    special_file(case)
            case.args.append(scene)
        else:
            if rng.random() < 0.35:
                generate_scene(case)
            elif mode == "make-atlases" and rng.random() < 0.7:
                atlas_ready(case)
            if mode == "pack" and rng.random() < 0.4:
                add_packed_lightmap_uvs(case)
            for _ in range(rng.choice([0, 1, 1, 1, 2, 2, 3])):
                pick(rng, SCENE_MUTATIONS)(case)
            if mode == "pack":
                case.args = ["--pack"] + case.args + [scene]
            elif mode == "uv-scales":
                case.args = ["--uv-scales", "--uv-scales-path",
                             os.path.join(root, "uv-scales.json"), scene]
            else:
                case.args = ["--make-atlases", scene]
    except MemoryError:
        raise
    except Exception as e:  # a mutation that does not apply to this copy
        case.note("mutation skipped: %r" % e)
        if not case.args or case.args[-1] != scene:
            case.args = {"pack": ["--pack", scene], "uv-scales": [
                "--uv-scales", "--uv-scales-path", os.path.join(root, "uv-scales.json"), scene],
                "make-atlases": ["--make-atlases", scene]}.get(mode, case.args + [scene])

    before = snapshot(root)
    pristine = None
    if args.keep:
        pristine = root + ".input"
        copy_tree(root, pristine)
    env = dict(os.environ)
    # A runaway allocation is reported instead of taking the machine's memory.
    env["ASAN_OPTIONS"] = ("detect_leaks=%d:abort_on_error=0:halt_on_error=1:"
                           "hard_rss_limit_mb=%d" % (args.leaks, args.memory_limit or 4096))
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"

    def limits():
        os.setsid()
        resource.setrlimit(resource.RLIMIT_FSIZE, (OUTPUT_LIMIT, OUTPUT_LIMIT))
        if args.memory_limit and not args.sanitized:
            lim = args.memory_limit * 2**20
            resource.setrlimit(resource.RLIMIT_AS, (lim, lim))

    command = [args.binary] + case.args
    # Output goes to files (a runaway logger must not fill the fuzzer's
    # memory); the file size limit turns endless output into SIGXFSZ.
    out_path, err_path = root + ".stdout", root + ".stderr"
    with open(out_path, "wb") as out_file, open(err_path, "wb") as err_file:
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out_file,
                                stderr=err_file, cwd=root, env=env, preexec_fn=limits)
        kind = None
        detail = ""
        try:
            proc.wait(timeout=args.timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            kind, detail = "hang", "no exit after %ds" % args.timeout
    out = read_capped(out_path).decode("utf-8", "replace")
    err = read_capped(err_path).decode("utf-8", "replace")
    os.remove(out_path)
    os.remove(err_path)
    both = out + err
    errors = [l for l in both.splitlines() if l.startswith("[Error]")]
    rc = proc.returncode
    if kind is None:
        after = snapshot(root)
        if SANITIZER.search(err):
            kind = "sanitizer"
        elif rc < 0:
            kind, detail = "crash", signal.Signals(-rc).name
        elif rc not in (0, 1):
            kind, detail = "status", "exit %d" % rc
        elif rc == 1 and not errors:
            kind, detail = "silent", (err.strip().splitlines() or ["(no output)"])[-1]
        elif rc == 0 and errors:
            kind, detail = "error-ok", errors[0]
        elif len(errors) > 1:
            kind, detail = "several", " | ".join(errors[:2])
        elif rc == 0:
            problem = check_success(case, before, after)
            if problem:
                kind, detail = "output", problem
        else:
            problem = check_failure(case, before, after)
            if problem:
                kind, detail = "leftover", problem
            elif not case.obstructs_output and re.search(r"Failed to write|Error writing",
                                                         errors[0]):
                kind, detail = "misleading", errors[0]
    result = {"case": number, "mode": mode, "kind": kind, "log": case.log, "rc": rc,
              "errors": errors[:3], "command": command}
    if kind:
        result["signature"] = signature(kind, err, detail)
        if pristine:
            dest = os.path.join(args.keep, "case-%d" % number)
            shutil.rmtree(dest, ignore_errors=True)
            shutil.move(pristine, dest)
            write(os.path.join(dest, "report.txt"), (
                "command: %s\nmutations:\n  %s\nrc: %s\nkind: %s\n%s\n--- stderr ---\n%s" % (
                    " ".join(command), "\n  ".join(case.log), rc, kind, detail,
                    err[-20000:])).encode())
    shutil.rmtree(root, ignore_errors=True)
    if pristine:
        shutil.rmtree(pristine, ignore_errors=True)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(REPO, "build-asan", "lumobake"))
    parser.add_argument("--source", default=os.path.join(REPO, "examples", "room"))
    parser.add_argument("--cases", type=int, default=1000)
    parser.add_argument("--first", type=int, default=0, help="number of the first case")
    parser.add_argument("--only", type=int, action="append", help="run just these cases")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("-j", "--jobs", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=None,
                        help="seconds per run: 10 for a plain build, 30 for a sanitizer build")
    parser.add_argument("--modes", default="pack,uv-scales,make-atlases,recode")
    parser.add_argument("--keep", help="directory for the inputs of failing cases")
    parser.add_argument("--workdir", default=None, help="where the case directories go")
    parser.add_argument("--memory-limit", type=int, default=4096,
                        help="memory limit in MiB per run: the address space of a plain build, "
                        "the resident size of a sanitizer build")
    parser.add_argument("--leaks", type=int, default=0, help="1 to report leaks")
    parser.add_argument("-v", "--verbose", action="store_true")
    parser.add_argument("--messages", action="store_true",
                        help="count the error lines printed, to see what the cases reach")
    args = parser.parse_args()
    args.modes = args.modes.split(",")
    args.source = os.path.abspath(args.source)
    args.binary = os.path.abspath(args.binary)
    if not os.access(args.binary, os.X_OK):
        sys.exit("no program at %s" % args.binary)
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    with open(args.binary, "rb") as f:
        args.sanitized = b"__asan_init" in f.read()
    if args.timeout is None:
        args.timeout = 30.0 if args.sanitized else 10.0

    numbers = args.only or list(range(args.first, args.first + args.cases))
    by_signature = collections.OrderedDict()
    kinds = collections.Counter()
    modes = collections.Counter()
    exits = collections.Counter()
    messages = collections.Counter()
    done = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(args.jobs, 3))) as pool:
        futures = [pool.submit(run_case, args, n) for n in numbers]
        for future in concurrent.futures.as_completed(futures):
            try:
                r = future.result()
            except Exception as e:  # the fuzzer's own fault, or a binary being rebuilt
                r = {"case": -1, "mode": "?", "kind": "harness", "log": [], "rc": None,
                     "errors": [], "command": [], "signature": "harness: %r" % e}
            done += 1
            modes[r["mode"]] += 1
            exits["exit %s" % r["rc"]] += 1
            if r["errors"]:
                messages[re.sub(r"/\S*|\d+", "_", r["errors"][0])[:90]] += 1
            if r["kind"]:
                kinds[r["kind"]] += 1
                by_signature.setdefault(r["signature"], []).append(r)
                if args.verbose:
                    print("case %d (%s): %s" % (r["case"], r["mode"], r["signature"]), flush=True)
            if done % 200 == 0:
                print("%d/%d cases, %d failing" % (done, len(numbers), sum(kinds.values())),
                      flush=True)

    print("\n%d cases (%s); %s" % (done, ", ".join("%s %d" % kv for kv in sorted(modes.items())),
                                   ", ".join("%s: %d" % kv for kv in sorted(exits.items()))))
    if args.messages:
        print("error lines:")
        for text, n in messages.most_common():
            print("  %5d  %s" % (n, text))
    if not by_signature:
        print("no failures")
        return 0
    print("%d failing cases, %d distinct:" % (sum(kinds.values()), len(by_signature)))
    for sig, results in by_signature.items():
        results.sort(key=lambda r: r["case"])
        first = results[0]
        print("\n[%d x] %s" % (len(results), sig))
        print("  e.g. case %d (%s): %s" % (first["case"], first["mode"], "; ".join(first["log"])))
        if first["errors"]:
            print("  printed: %s" % first["errors"][0][:200])
        print("  cases: %s" % " ".join(str(r["case"]) for r in results[:12]))
    return 1


if __name__ == "__main__":
    sys.exit(main())
