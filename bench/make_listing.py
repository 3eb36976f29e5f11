#!/usr/bin/env python3
"""Writes a realistic PCBoard DIR listing of about SIZE MiB to OUT.

Headers and separator lines, dated file entries with sizes and descriptions
in capitals, "|" continuation lines at column 31, CR LF line ends. Seeded,
so every run writes the same bytes.

usage: make_listing.py SIZE_MIB OUT [SEED]
"""
import random
import sys

WORDS = ("UTILITY FOR DOS SHAREWARE VERSION NEW FAST SMALL DISK FILE ARCHIVE "
         "VIEWER EDITOR GAME DOOR BBS MODEM ZMODEM SCRIPT PRINTER LABELS TEXT "
         "REQUIRES EGA VGA MOUSE FREEWARE UPDATE FIXES BUGS WITH THE AND OF "
         "FOR PCBOARD SYSOP CALLERS UPLOAD DOWNLOAD MENU COLOR SUPPORT").split()
EXTENSIONS = ("ZIP", "ARJ", "LZH", "EXE", "TXT", "ARC", "GIF")


def description(rng, width):
    words = []
    while sum(len(w) + 1 for w in words) < width:
        words.append(rng.choice(WORDS))
    return " ".join(words)[:width].rstrip()


def main():
    size = int(float(sys.argv[1]) * 1024 * 1024)
    out = sys.argv[2]
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1993)
    lines = []
    written = 0
    area = 0
    with open(out, "wb") as listing:
        while written < size:
            if rng.random() < 0.002 or area == 0:
                area += 1
                block = ["", "FILES FOR AREA %d - %s" % (area, description(rng, 40)), "-" * 78]
            else:
                name = "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") for _ in range(rng.randint(3, 8)))
                entry = "%-12s %8d  %02d-%02d-%02d  %s" % (
                    name + "." + rng.choice(EXTENSIONS), rng.randint(100, 9999999),
                    rng.randint(1, 12), rng.randint(1, 28), rng.randint(88, 99),
                    description(rng, rng.randint(20, 45)))
                block = [entry]
                for _ in range(rng.choice((0, 0, 1, 1, 2, 3))):
                    block.append(" " * 31 + "| " + description(rng, rng.randint(20, 45)))
            data = ("\r\n".join(block) + "\r\n").encode("ascii")
            lines.append(data)
            written += len(data)
            if len(lines) >= 4096:
                listing.write(b"".join(lines))
                lines = []
        listing.write(b"".join(lines))


if __name__ == "__main__":
    main()
