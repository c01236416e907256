#!/usr/bin/env python3
"""Writes a made-up game build of COUNT files of SIZE bytes each, random content,
below BUILD_DIR/Velmoran/Content/Data/, at most PER_FOLDER files to a folder (a real
build spreads its files over folders, and so the downloader's folder creation is
part of what is measured).

    make_build.py BUILD_DIR COUNT SIZE [PER_FOLDER]

Ten thousand small files take well under a second: one urandom read per 64 MiB,
sliced into files, instead of a process per file.
"""
import os
import sys


def main() -> int:
    if len(sys.argv) not in (4, 5):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    per_folder = int(sys.argv[4]) if len(sys.argv) == 5 else 500
    if count < 1 or size < 1 or per_folder < 1:
        print("make_build.py: COUNT, SIZE and PER_FOLDER must be positive", file=sys.stderr)
        return 2
    data = os.path.join(build, "Velmoran", "Content", "Data")
    width = len(str(count - 1))
    block = 64 * 1024 * 1024
    pool = memoryview(b"")
    for i in range(count):
        folder = os.path.join(data, "d%0*d" % (width, i // per_folder)) if count > per_folder else data
        if i % per_folder == 0:
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "file%0*d.bin" % (width, i)), "wb") as out:
            left = size
            while left:
                if not pool:
                    pool = memoryview(os.urandom(min(block, size * (count - i))))
                take = min(left, len(pool))
                out.write(pool[:take])
                pool = pool[take:]
                left -= take
    return 0


if __name__ == "__main__":
    sys.exit(main())
