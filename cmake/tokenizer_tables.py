#!/usr/bin/env python3
"""Turns the published BPE rank tables (the JSON files of the `tiktoken` npm package)
into the compact tables that the program carries, and writes the C++ source that lays
them into the program.

Usage: tokenizer_tables.py OUT_SOURCE OUT_DIR [NAME=JSON_FILE ...]

For every NAME=JSON_FILE it writes OUT_DIR/NAME.bpe and an entry in OUT_SOURCE that
includes the file with the assembler's .incbin. With no pairs the source carries no
table, and every encoding reports its data as missing.

Compact table layout (little-endian):
  magic "OBPE", u32 version (1), u32 token count n, u32 pattern length p,
  u32 total token bytes t, then the split pattern (p bytes, UTF-8), then n u8 token
  lengths in rank order, then the t token bytes in rank order.
Ranks are 0..n-1 without gaps; the converter refuses a table that is not so.
"""

import base64
import hashlib
import json
import os
import struct
import sys


def convert(json_path):
    with open(json_path, "rb") as f:
        doc = json.loads(f.read().decode("utf-8"))
    pattern = doc["pat_str"].encode("utf-8")
    by_rank = {}
    # bpe_ranks: lines "<tag> <offset> <b64> <b64> ...": rank = offset + position.
    for line in doc["bpe_ranks"].split("\n"):
        fields = line.split(" ")
        if len(fields) < 2:
            continue
        offset = int(fields[1])
        for i, b64 in enumerate(fields[2:]):
            if not b64:
                continue
            rank = offset + i
            if rank in by_rank:
                raise SystemExit(f"{json_path}: rank {rank} appears twice")
            by_rank[rank] = base64.b64decode(b64, validate=True)
    n = len(by_rank)
    if n == 0:
        raise SystemExit(f"{json_path}: no ranks")
    if sorted(by_rank) != list(range(n)):
        raise SystemExit(f"{json_path}: ranks are not 0..{n - 1} without gaps")
    tokens = [by_rank[r] for r in range(n)]
    if len(set(tokens)) != n:
        raise SystemExit(f"{json_path}: a token appears under two ranks")
    if any(len(t) == 0 or len(t) > 255 for t in tokens):
        raise SystemExit(f"{json_path}: token length outside 1..255")
    body = b"".join(tokens)
    out = bytearray(b"OBPE")
    out += struct.pack("<IIII", 1, n, len(pattern), len(body))
    out += pattern
    out += bytes(len(t) for t in tokens)
    out += body
    return bytes(out)


def symbol(name):
    return "orvane_bpe_table_" + "".join(c if c.isalnum() else "_" for c in name)


def main(argv):
    if len(argv) < 3:
        raise SystemExit(__doc__)
    out_source, out_dir = argv[1], argv[2]
    os.makedirs(out_dir, exist_ok=True)
    entries = []
    for pair in argv[3:]:
        name, _, json_path = pair.partition("=")
        data = convert(json_path)
        path = os.path.join(out_dir, name + ".bpe")
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
        entries.append((name, os.path.abspath(path), hashlib.sha256(data).hexdigest(), len(data)))

    lines = [
        "// Generated at build time from the published BPE rank tables; do not edit.",
        "#include <optional>",
        "#include <string_view>",
        "",
    ]
    for name, path, digest, size in entries:
        sym = symbol(name)
        # The digest makes the source change whenever the table does, so no compiler
        # cache can hand back an object file with an old table.
        lines += [
            f"// {name}: {size} bytes, sha256 {digest}",
            "__asm__(",
            '    ".section .rodata\\n"',
            '    ".balign 16\\n"',
            f'    ".globl {sym}\\n"',
            f'    "{sym}:\\n"',
            f'    ".incbin \\"{path}\\"\\n"',
            f'    ".globl {sym}_end\\n"',
            f'    "{sym}_end:\\n"',
            '    ".previous\\n");',
            f'extern "C" const unsigned char {sym}[];',
            f'extern "C" const unsigned char {sym}_end[];',
            "",
        ]
    lines += [
        "namespace orvane::bpe::detail {",
        "",
        "std::optional<std::string_view> embeddedTable(std::string_view name) {",
    ]
    for name, _, _, _ in entries:
        sym = symbol(name)
        lines += [
            f'  if (name == "{name}")',
            f"    return std::string_view(reinterpret_cast<const char*>({sym}),",
            f"                            static_cast<std::size_t>({sym}_end - {sym}));",
        ]
    if not entries:
        lines.append("  (void)name;")
    lines += [
        "  return std::nullopt;",
        "}",
        "",
        "}  // namespace orvane::bpe::detail",
        "",
    ]
    text = "\n".join(lines)
    old = None
    if os.path.exists(out_source):
        with open(out_source, "r", encoding="utf-8") as f:
            old = f.read()
    if old != text:
        with open(out_source, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main(sys.argv)
