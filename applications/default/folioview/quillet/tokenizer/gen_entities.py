#!/usr/bin/env python3
"""Writes the named character reference table, sorted by name, from html.entities."""
import html.entities
import sys


def main() -> None:
    rows = []
    for name, text in sorted(html.entities.html5.items(), key=lambda kv: kv[0].encode()):
        points = [ord(ch) for ch in text]
        if len(points) == 1:
            points.append(0)
        assert len(points) == 2, name
        rows.append('  {"%s", 0x%X, 0x%X},' % (name, points[0], points[1]))
    with open(sys.argv[1], "w", encoding="utf-8") as out:
        out.write("// Generated from Python's html.entities; do not edit.\n")
        out.write("// NOLINTBEGIN\n")
        out.write("\n".join(rows))
        out.write("\n// NOLINTEND\n")


if __name__ == "__main__":
    main()
