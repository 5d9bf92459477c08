#!/usr/bin/env python3
"""Writes a plugin package with python's own tarfile and gzip modules.

usage: make_package.py OUT MANIFEST_JSON_FILE BUNDLE_WASM_FILE [SIGSTORE_BUNDLE_FILE]
The entries are written as ustar regular files in the order manifest.json, bundle.wasm,
sigstore.bundle.json.
"""
import gzip
import io
import sys
import tarfile


def main(argv):
    if len(argv) not in (4, 5):
        sys.exit(__doc__)
    entries = [("manifest.json", argv[2]), ("bundle.wasm", argv[3])]
    if len(argv) == 5:
        entries.append(("sigstore.bundle.json", argv[4]))
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, path in entries:
            with open(path, "rb") as f:
                data = f.read()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
    with open(argv[1], "wb") as f:
        f.write(gzip.compress(raw.getvalue(), mtime=0))


if __name__ == "__main__":
    main(sys.argv)
