#!/usr/bin/env python3
"""Turns the Hosek-Wilkie CIE XYZ datasets (text form) into util/sky_model_data.cpp.

Usage: gen_sky_model_data.py HOSEK_WILKIE_XYZ_TXT [OUTPUT_CPP]

The input holds six sections, '[config X|Y|Z] 1080' and '[radiance X|Y|Z] 120', in table
order (albedo block 0 then 1, turbidity rows 1..10, six control points, nine coefficients per
control point for a config table). Values are copied as the source's decimal strings, so the
compiler rounds them exactly as the published file reads. Only the XYZ tables are carried: the
kernel's sky evaluation treats the three channels as CIE X, Y, Z.
"""

import os
import re
import sys

LICENCE = """\
This source is published under the following 3-clause BSD license.

Copyright (c) 2012 - 2013, Lukas Hosek and Alexander Wilkie
All rights reserved.

Redistribution and use in source and binary forms, with or without
modification, are permitted provided that the following conditions are met:

    * Redistributions of source code must retain the above copyright
      notice, this list of conditions and the following disclaimer.
    * Redistributions in binary form must reproduce the above copyright
      notice, this list of conditions and the following disclaimer in the
      documentation and/or other materials provided with the distribution.
    * None of the names of the contributors may be used to endorse or promote
      products derived from this software without specific prior written
      permission.

THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS "AS IS" AND
ANY EXPRESS OR IMPLIED WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE IMPLIED
WARRANTIES OF MERCHANTABILITY AND FITNESS FOR A PARTICULAR PURPOSE ARE
DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT HOLDERS BE LIABLE FOR ANY
DIRECT, INDIRECT, INCIDENTAL, SPECIAL, EXEMPLARY, OR CONSEQUENTIAL DAMAGES
(INCLUDING, BUT NOT LIMITED TO, PROCUREMENT OF SUBSTITUTE GOODS OR SERVICES;
LOSS OF USE, DATA, OR PROFITS; OR BUSINESS INTERRUPTION) HOWEVER CAUSED AND
ON ANY THEORY OF LIABILITY, WHETHER IN CONTRACT, STRICT LIABILITY, OR TORT
(INCLUDING NEGLIGENCE OR OTHERWISE) ARISING IN ANY WAY OUT OF THE USE OF THIS
SOFTWARE, EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE.
"""

CHANNELS = ("X", "Y", "Z")
COUNTS = {"config": 1080, "radiance": 120}
# Values per printed line: one control point of a config table, one turbidity row of a
# radiance table.
PER_LINE = {"config": 9, "radiance": 6}
PER_BLOCK = {"config": 54, "radiance": 6}

NUMBER = re.compile(r"^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$")


def fail(message):
    sys.stderr.write("gen_sky_model_data: %s\n" % message)
    sys.exit(1)


def read_sections(path):
    sections = {}
    current = None
    current_key = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            marker = re.match(r"^# albedo (\d), turbidity (\d+)$", line)
            if marker and current is not None:
                # The file marks each albedo/turbidity block; it must sit where the layout says.
                table = current_key[0]
                block = int(marker.group(1)) * 10 + int(marker.group(2)) - 1
                if len(current) != block * PER_BLOCK[table]:
                    fail("%s:%d: block marker out of place" % (path, number))
            if not line or line.startswith("#"):
                continue
            header = re.match(r"^\[(config|radiance) ([XYZ])\] (\d+)$", line)
            if header:
                key = (header.group(1), header.group(2))
                if key in sections:
                    fail("%s:%d: section [%s %s] appears twice" % (path, number, *key))
                if int(header.group(3)) != COUNTS[key[0]]:
                    fail("%s:%d: section [%s %s] announces %s values" % (path, number, *key,
                                                                        header.group(3)))
                current = sections.setdefault(key, [])
                current_key = key
                continue
            if current is None:
                fail("%s:%d: value outside any section" % (path, number))
            for token in line.split():
                if not NUMBER.match(token):
                    fail("%s:%d: not a number: %r" % (path, number, token))
                current.append(token)
    for table, count in COUNTS.items():
        for channel in CHANNELS:
            values = sections.get((table, channel))
            if values is None:
                fail("%s: section [%s %s] missing" % (path, table, channel))
            if len(values) != count:
                fail("%s: section [%s %s] has %d values, expected %d" %
                     (path, table, channel, len(values), count))
    return sections


def emit_table(out, name, table, sections):
    count = COUNTS[table]
    out.append("const double %s[3][%d] = {\n" % (name, count))
    for channel in CHANNELS:
        values = sections[(table, channel)]
        out.append("    /* %s */\n    {\n" % channel)
        for i in range(0, count, PER_LINE[table]):
            if i % PER_BLOCK[table] == 0:
                block = i // PER_BLOCK[table]
                out.append("        /* albedo %d, turbidity %d */\n" % (block // 10, block % 10 + 1))
            out.append("        " + ", ".join(values[i:i + PER_LINE[table]]) + ",\n")
        out.append("    },\n")
    out.append("};\n\n")


def main(argv):
    if len(argv) not in (2, 3):
        fail("usage: gen_sky_model_data.py HOSEK_WILKIE_XYZ_TXT [OUTPUT_CPP]")
    source = argv[1]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    target = argv[2] if len(argv) == 3 else os.path.join(root, "util", "sky_model_data.cpp")
    sections = read_sections(source)

    out = []
    out.append("// Hosek-Wilkie sky model, CIE XYZ datasets (version 1.4a, February 2013).\n")
    out.append("// Generated by scripts/gen_sky_model_data.py from hosek_wilkie_xyz.txt; do not edit.\n")
    out.append("//\n")
    for line in LICENCE.splitlines():
        out.append(("// " + line).rstrip() + "\n")
    out.append("\n")
    out.append("namespace vlt {\n\n")
    out.append("// Config: 2 albedo blocks x 10 turbidity rows x 6 control points x 9 coefficients.\n")
    out.append("// Radiance: 2 albedo blocks x 10 turbidity rows x 6 control points.\n")
    out.append("extern const double sky_dataset_xyz_config[3][1080];\n")
    out.append("extern const double sky_dataset_xyz_radiance[3][120];\n\n")
    emit_table(out, "sky_dataset_xyz_config", "config", sections)
    emit_table(out, "sky_dataset_xyz_radiance", "radiance", sections)
    out.append("}  // namespace vlt\n")

    temporary = target + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write("".join(out))
    os.replace(temporary, target)


if __name__ == "__main__":
    main(sys.argv)
