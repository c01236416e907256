#!/usr/bin/env python3
"""Writes the distribution folder and the game folder of one fault run.

    make_case.py MANIFEST PREP PROGRAM DIST_DIR GAME_DIR [BLACKHOLE_PORT]

MANIFEST   plain | nosha (no digests) | servers (downloads from the black hole)
           | crlf (a part name carrying CR LF and a second request)
           | reinstall (a text file below a folder named "reinstall")
           | duplicate (one path twice, 100 and 200 bytes)
PREP       none | partial (the first 100,000 bytes of a.bin already downloaded)
           | installed (every file of the build already in place)
PROGRAM    downloader | launcher: the other program becomes a stub script that
           notes in started.txt that it was started
"""
import hashlib
import os
import random
import sys


def content(size, seed):
    return random.Random(seed).randbytes(size)


def main():
    manifest, prep, program, dist, game = sys.argv[1:6]
    hole = sys.argv[6] if len(sys.argv) > 6 else "1"
    files = {
        "Velmoran/a.bin": content(200000, 1),
        "Velmoran/small.bin": content(1000, 2),
        "readme.txt": b"The sample build.\r\n",
    }
    if manifest == "reinstall":
        # A text file whose name holds "exe" and whose folders hold "install":
        # not a program, whatever it says.
        files["reinstall/docs/notes.exercise.txt"] = (
            b"#!/bin/sh\ntouch \"$(dirname \"$0\")/../../STARTED-AS-PROGRAM\"\n")
    root = os.path.join(dist, "distribution")
    for path, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "wb") as f:
            f.write(data)

    entries = []
    for path, data in files.items():
        sha = "" if manifest == "nosha" else ' sha1="%s"' % hashlib.sha1(data).hexdigest()
        entries.append((path.replace("/", "\\"), path, len(data), sha))
    if manifest == "crlf":
        smuggled = "b.bin&#13;&#10;&#13;&#10;POST /smuggled HTTP/1.1&#13;&#10;Host: 127.0.0.1&#13;&#10;&#13;&#10;x"
        entries.append(("Velmoran\\b.bin", "Velmoran/" + smuggled, 10, ""))
    if manifest == "duplicate":
        entries.append(("Velmoran\\twice.bin", "Velmoran/small.bin", 100, ""))
        entries.append(("Velmoran\\twice.bin", "Velmoran/small.bin", 200, ""))
    xml = '<?xml version="1.0"?>\n<distribution>\n'
    if manifest == "servers":
        xml += '  <servers>\n    <server address="http://127.0.0.1:%s/distribution/"/>\n  </servers>\n' % hole
    xml += "  <packages>\n"
    for local, part, size, sha in entries:
        xml += '    <file file="%s" size="%d">\n' % (local, size)
        xml += '      <part file="%s"%s size="%d"/>\n' % (part, sha, size)
        xml += "    </file>\n"
    xml += "  </packages>\n</distribution>\n"
    with open(os.path.join(root, "public.xml"), "w") as f:
        f.write(xml)

    os.makedirs(game, exist_ok=True)
    if prep == "partial":
        partial = os.path.join(game, "download", "Velmoran", "a.bin.download")
        os.makedirs(os.path.dirname(partial), exist_ok=True)
        with open(partial, "wb") as f:
            f.write(files["Velmoran/a.bin"][:100000])
    if prep == "installed":
        for path, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(game, path)) or game, exist_ok=True)
            with open(os.path.join(game, path), "wb") as f:
                f.write(data)
    stub = "VelmoranLauncher" if program == "downloader" else "VelmoranDownloader"
    with open(os.path.join(game, stub), "w") as f:
        f.write('#!/bin/sh\necho %s >> "$(dirname "$0")/started.txt"\n' % stub)
    os.chmod(os.path.join(game, stub), 0o755)
    with open(os.path.join(game, "go"), "w") as f:
        f.write('#!/bin/sh\necho go >> "$(dirname "$0")/started.txt"\n')
    os.chmod(os.path.join(game, "go"), 0o755)


if __name__ == "__main__":
    main()
