#!/usr/bin/env python3
"""Generates bigram_frequency_list.cc, the bigram ranking behind the "rovaru-sparse-freq" weights.

Ran once, on a Debian 12 machine, over the system headers (/usr/include), the Python standard
library (/usr/lib/python3.11) and the globally installed node modules (/usr/lib/node_modules).
The output is committed and must never be regenerated: every n-gram hash of every index depends
on it, and bigram_frequency_test.cc pins its checksum.

Bigrams are counted over whole files (line feeds included) of source and text files that are
valid UTF-8, then ranked by count (ties by code). The ranking is then fitted to the fixed shape
of the list:
  - 26500 distinct codes: 10518 made of two bytes below 0x80, 15982 with a byte of 0x80 or more;
  - ranks 0-39 are fixed, and "ab", "AB" and "zz" sit at ranks 186, 1065 and 3111;
  - 0x0000, 0x0001 and 0xFFFF stay off the list.
Where the corpus has too few codes of a kind, the remaining codes of that kind fill the tail in
ascending code order.

Usage: generate_bigram_list.py OUTPUT.cc [ROOT...]
"""

import array
import collections
import os
import sys

LIST_SIZE = 26500
ASCII_COUNT = 10518
HIGH_COUNT = LIST_SIZE - ASCII_COUNT

FIXED = [
    0x2020, 0x200A, 0x6E69, 0x7265, 0x6E6F, 0x0909, 0x6572, 0x2065, 0x202C, 0x0A3B,
    0x6574, 0x7461, 0x090A, 0x7473, 0x746E, 0x6974, 0x6E65, 0x726F, 0x6573, 0x7365,
    0x7465, 0x2074, 0x7420, 0x656C, 0x6564, 0x6874, 0x7261, 0x203D, 0x6E61, 0x3D20,
    0x6F63, 0x6C61, 0x6920, 0x206E, 0x6F69, 0x6320, 0x656D, 0x7274, 0x2073, 0x6174,
]
PINNED = {186: 0x6261, 1065: 0x4241, 3111: 0x7A7A}  # ab, AB, zz
EXCLUDED = {0x0000, 0x0001, 0xFFFF}

DEFAULT_ROOTS = ["/usr/include", "/usr/lib/python3.11", "/usr/lib/node_modules"]
EXTENSIONS = {
    ".h", ".hh", ".hpp", ".hxx", ".c", ".cc", ".cpp", ".inc", ".def", ".py", ".pyi", ".js",
    ".mjs", ".cjs", ".ts", ".json", ".md", ".txt", ".rst", ".html", ".css", ".sh", ".yml",
    ".yaml", ".toml", ".cfg", ".ini", ".xml",
}


def is_ascii(code):
    return code & 0x8080 == 0


def count_bigrams(roots):
    counts = collections.Counter()
    files = 0
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(filenames):
                if os.path.splitext(name)[1].lower() not in EXTENSIONS:
                    continue
                path = os.path.join(dirpath, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                try:
                    data.decode("utf-8")
                except UnicodeDecodeError:
                    continue
                files += 1
                # Codes at even and at odd positions, read as little-endian 16-bit values.
                for start in (0, 1):
                    part = data[start:]
                    part = part[: len(part) & ~1]
                    codes = array.array("H")
                    codes.frombytes(part)
                    if sys.byteorder != "little":
                        codes.byteswap()
                    counts.update(codes)
    return counts, files


def build_list(counts):
    reserved = set(FIXED) | set(PINNED.values())
    assert len(reserved) == len(FIXED) + len(PINNED) and all(is_ascii(c) for c in reserved)

    def ranked(want_ascii, quota):
        kind = [c for c in range(0x10000)
                if is_ascii(c) == want_ascii and c not in reserved and c not in EXCLUDED]
        seen = sorted((c for c in kind if counts[c] > 0), key=lambda c: (-counts[c], c))
        chosen = seen[:quota]
        taken = set(chosen)
        chosen += [c for c in kind if c not in taken][: quota - len(chosen)]
        assert len(chosen) == quota
        return chosen

    rest = ranked(True, ASCII_COUNT - len(reserved)) + ranked(False, HIGH_COUNT)
    rest.sort(key=lambda c: (-counts[c], c))
    result = list(FIXED)
    it = iter(rest)
    while len(result) < LIST_SIZE:
        rank = len(result)
        result.append(PINNED[rank] if rank in PINNED else next(it))

    assert len(result) == LIST_SIZE and len(set(result)) == LIST_SIZE
    assert sum(is_ascii(c) for c in result) == ASCII_COUNT
    assert not EXCLUDED & set(result)
    return result


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    output = sys.argv[1]
    roots = sys.argv[2:] or DEFAULT_ROOTS
    counts, files = count_bigrams(roots)
    codes = build_list(counts)
    seen_ascii = sum(1 for c in counts if is_ascii(c))
    seen_high = len(counts) - seen_ascii
    lines = [
        "// Generated once by tools/generate_bigram_list.py; never regenerate or edit (see there).",
        f"// Corpus: {files} files under {', '.join(roots)};",
        f"// {seen_ascii} ASCII and {seen_high} other bigram codes seen.",
        '#include "dovra/ngrams/bigram_frequency.h"',
        "",
        "namespace dovra {",
        "",
        "// clang-format off",
        "constinit const std::array<uint16_t, kBigramListSize> BIGRAM_FREQUENCY_LIST = {",
    ]
    for i in range(0, len(codes), 10):
        lines.append("    " + " ".join(f"0x{c:04X}," for c in codes[i:i + 10]))
    lines += ["};", "// clang-format on", "", "}  // namespace dovra", ""]
    with open(output, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
