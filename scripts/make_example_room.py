#!/usr/bin/env python3
"""Writes the example scene directory examples/room.

A room (floor and four walls, open at the top) with three boxes, two
textured materials (the plaster repeats, the boxes' paint fits one atlas
entry), a sun and a point light. The world is z-up with +y
forward. Writes scene.json, the raw geometry buffers under raw/ and the
texture under raw/textures/ and img/small/std/. Standard library only;
running it again gives the same bytes.

Usage: scripts/make_example_room.py [output directory]
"""

import json
import math
import os
import struct
import sys
import zlib

TEXTURE_ID = "plaster"
BOX_TEXTURE_ID = "paint"
TEXTURE_SIZE = 64


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def encode_normal_component(x):
    # Clamp to [-1, 1], scale by 127, round half away from zero.
    if not x > -1.0:
        x = -1.0
    x = min(x, 1.0)
    v = x * 127.0
    return int(math.floor(abs(v) + 0.5)) * (1 if v >= 0 else -1)


def encode_normal(n):
    theta = math.acos(max(-1.0, min(1.0, n[2])))
    phi = math.atan2(n[1], n[0])
    return (encode_normal_component((theta * (1.0 / math.pi) - 0.5) * 2.0),
            encode_normal_component(phi * (1.0 / math.pi)))


class Mesh:
    def __init__(self, mesh_id, material, with_uvs):
        self.mesh_id = mesh_id
        self.material = material
        self.with_uvs = with_uvs
        self.positions = []
        self.normals = []
        self.uvs = []
        self.triangles = []

    def quad(self, corners, normal, uvs=None):
        """Two triangles over four corners given counter-clockwise as seen
        from the side the normal points to."""
        base = len(self.positions)
        for k, p in enumerate(corners):
            self.positions.append(p)
            self.normals.append(normal)
            if self.with_uvs:
                self.uvs.append(uvs[k])
        self.triangles.append((base, base + 1, base + 2))
        self.triangles.append((base, base + 2, base + 3))


def rotate_z(p, degrees):
    a = math.radians(degrees)
    c, s = math.cos(a), math.sin(a)
    return (c * p[0] - s * p[1], s * p[0] + c * p[1], p[2])


def add(a, b):
    return (a[0] + b[0], a[1] + b[1], a[2] + b[2])


def box(mesh_id, material, size, centre, yaw):
    """An axis-aligned box turned by yaw degrees about z, standing on z = 0."""
    sx, sy, sz = size[0] / 2, size[1] / 2, size[2]
    mesh = Mesh(mesh_id, material, True)
    faces = [
        ((0, 0, 1), [(-sx, -sy, sz), (sx, -sy, sz), (sx, sy, sz), (-sx, sy, sz)]),
        ((0, 0, -1), [(-sx, sy, 0), (sx, sy, 0), (sx, -sy, 0), (-sx, -sy, 0)]),
        ((1, 0, 0), [(sx, -sy, 0), (sx, sy, 0), (sx, sy, sz), (sx, -sy, sz)]),
        ((-1, 0, 0), [(-sx, sy, 0), (-sx, -sy, 0), (-sx, -sy, sz), (-sx, sy, sz)]),
        ((0, 1, 0), [(sx, sy, 0), (-sx, sy, 0), (-sx, sy, sz), (sx, sy, sz)]),
        ((0, -1, 0), [(-sx, -sy, 0), (sx, -sy, 0), (sx, -sy, sz), (-sx, -sy, sz)]),
    ]
    for normal, corners in faces:
        mesh.quad([add(rotate_z(p, yaw), centre) for p in corners], rotate_z(normal, yaw),
                  [(0, 0), (1, 0), (1, 1), (0, 1)])
    return mesh


def room_meshes():
    half, height = 3.0, 3.0
    floor = Mesh(1, 0, True)
    corners = [(-half, -half, 0), (half, -half, 0), (half, half, 0), (-half, half, 0)]
    # Texture UVs tile every 2 units and start off the unit square on
    # purpose: the scene preparation moves each island to the origin.
    floor.quad(corners, (0, 0, 1), [(x / 2, y / 2) for x, y, _ in corners])

    walls = Mesh(2, 0, True)
    sides = [
        ((0, 1, 0), (-half, -half), (half, -half)),
        ((-1, 0, 0), (half, -half), (half, half)),
        ((0, -1, 0), (half, half), (-half, half)),
        ((1, 0, 0), (-half, half), (-half, -half)),
    ]
    for normal, (x0, y0), (x1, y1) in sides:
        # Counter-clockwise seen from inside the room, where the normal points.
        quad = [(x1, y1, 0), (x0, y0, 0), (x0, y0, height), (x1, y1, height)]
        width = math.hypot(x1 - x0, y1 - y0)
        uvs = [(0, 0), (width / 2, 0), (width / 2, height / 2), (0, height / 2)]
        walls.quad(quad, normal, uvs)

    # Box 11 repeats box 10 turned and moved; box 12 has a shape of its own.
    boxes = [
        box(10, 1, (0.8, 0.8, 0.8), (-1.2, -0.8, 0), 0),
        box(11, 1, (0.8, 0.8, 0.8), (1.1, 0.9, 0), 30),
        box(12, 1, (0.6, 0.6, 1.6), (1.4, -1.5, 0), -15),
    ]
    return [floor, walls] + boxes


def write_buffers(raw_dir, meshes):
    faces16 = bytearray()
    vertices = bytearray()
    normals = bytearray()
    uvs0 = bytearray()
    words = [1, 11]
    for mesh in meshes:
        record = [
            mesh.mesh_id,
            mesh.material,
            1,  # 16-bit indices
            len(faces16),
            len(mesh.triangles),
            len(vertices),
            len(mesh.positions),
            len(normals),
            len(uvs0) if mesh.with_uvs else -1,
            -1,  # no lightmap UVs yet
            -1,  # no lightmap yet
        ]
        words.extend(record)
        for t in mesh.triangles:
            faces16 += struct.pack("<3H", *t)
        for p in mesh.positions:
            vertices += struct.pack("<3f", *p)
        for n in mesh.normals:
            normals += struct.pack("<2b", *encode_normal(n))
        for uv in mesh.uvs:
            uvs0 += struct.pack("<2f", *uv)
    files = {
        "faces16.buf": faces16,
        "vertices.buf": vertices,
        "normals.buf": normals,
        "uvs0.buf": uvs0,
        "meshes.buf": struct.pack("<%di" % len(words), *words),
    }
    for name, data in files.items():
        with open(os.path.join(raw_dir, name), "wb") as f:
            f.write(data)


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def texture_png(light_tone, dark_tone, pattern):
    """A 64 x 64 8-bit RGB texture of two tones."""
    rows = bytearray()
    for y in range(TEXTURE_SIZE):
        rows.append(0)  # filter: none
        for x in range(TEXTURE_SIZE):
            rows += bytes(light_tone if pattern(x, y) else dark_tone)
    header = struct.pack(">IIBBBBB", TEXTURE_SIZE, TEXTURE_SIZE, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
            png_chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + png_chunk(b"IEND", b""))


def scene_description():
    texture = {
        "id": TEXTURE_ID,
        "rawExt": "png",
        "stdExt": "png",
        "webFormats": ["small/std"],
    }
    box_texture = dict(texture, id=BOX_TEXTURE_ID)
    return {
        "generator": "scripts/make_example_room.py",
        "materials": [
            {"name": "Plaster", "baseColor": [1.0, 1.0, 1.0], "baseColorTexture": texture},
            {"name": "BoxPaint", "baseColor": [0.7, 0.32, 0.2], "baseColorTexture": box_texture},
        ],
        "lights": [
            {
                "type": "sun",
                "strength": 3.0,
                "color": [1.0, 0.95, 0.85],
                "size": 0.5,
                "instances": [{"position": [0.0, 0.0, 10.0], "rotation": [30.0, -60.0, 0.0]}],
            },
            {
                "type": "point",
                "strength": 150.0,
                "size": 0.2,
                "instances": [{"position": [0.0, 0.0, 2.5], "rotation": [0.0, 0.0, 0.0]}],
            },
        ],
        "nodeConfigs": [
            {"name": "Room", "lightmapResolution": 24},
            {"name": "Surface"},
            {"name": "Box", "lightmapResolution": 12},
        ],
        # Walls and box 11 take their parents' resolutions.
        "nodes": [
            {"config": "Room", "id": 1, "children": [{"config": "Surface", "id": 2}]},
            {"config": "Box", "id": 10, "children": [{"config": "Surface", "id": 11}]},
            {"config": "Box", "id": 12},
        ],
    }


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "examples", "room")
    raw_dir = os.path.join(out, "raw")
    for d in (raw_dir, os.path.join(raw_dir, "textures"), os.path.join(out, "img", "small", "std")):
        os.makedirs(d, exist_ok=True)

    write_buffers(raw_dir, room_meshes())
    textures = {
        # A soft 8 x 8 checker of warm plaster tones.
        TEXTURE_ID: texture_png((228, 220, 204), (196, 186, 168),
                                lambda x, y: ((x // 8) + (y // 8)) % 2 == 0),
        # Brush strokes: light and dark bands of paint.
        BOX_TEXTURE_ID: texture_png((190, 92, 60), (160, 76, 50), lambda x, y: (y // 4) % 3 != 0),
    }
    for texture_id, png in textures.items():
        for path in (os.path.join(raw_dir, "textures", texture_id + ".png"),
                     os.path.join(out, "img", "small", "std", texture_id + ".png")):
            with open(path, "wb") as f:
                f.write(png)
    with open(os.path.join(out, "scene.json"), "w") as f:
        json.dump(scene_description(), f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
