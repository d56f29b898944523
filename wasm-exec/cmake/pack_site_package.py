#!/usr/bin/env python3
"""Packs an installed pure-Python package into a deterministic archive.

usage: pack_site_package.py OUT.zip SITE_DIR NAME [NAME...]

Every file under SITE_DIR/NAME (byte code caches left out) is stored
uncompressed, in byte order of its path, dated 2000-01-01 and with one mode,
so the same package files always give the same archive and its digest can
be pinned.
"""
import os
import sys
import zipfile


def main():
    out, site, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    paths = []
    for name in names:
        top = os.path.join(site, name)
        for root, dirs, files in os.walk(top):
            dirs[:] = [d for d in dirs if d != "__pycache__"]
            for f in files:
                if f.endswith((".pyc", ".pyo")):
                    continue
                full = os.path.join(root, f)
                paths.append(os.path.relpath(full, site).replace(os.sep, "/"))
    paths.sort(key=lambda p: p.encode("utf-8"))
    tmp = out + ".tmp"
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_STORED) as z:
        for rel in paths:
            info = zipfile.ZipInfo(rel, date_time=(2000, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            info.create_system = 3
            with open(os.path.join(site, rel), "rb") as f:
                z.writestr(info, f.read())
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
