#!/usr/bin/env bash
# The system calls of one fresh update of COUNT x SIZE bytes (VelmoranDownloader
# in terminal mode, every thread, from nginx on loopback), counted with
# strace -f -c: the whole table, then the file-system calls and the network
# calls per downloaded file.
#   bench/scale/syscalls.sh BUILD_DIR [COUNT] [SIZE_BYTES]
# BUILD_DIR holds bin/ (a build folder, or a folder with an earlier build's
# bin/ copied into it). Defaults: 2,000 files of 4 KiB.
set -euo pipefail
export LC_ALL=C
BUILD=$(cd "${1:?build dir}" && pwd)
COUNT=${2:-2000}
SIZE=${3:-4096}
BENCH_NAME=syscalls
. "$(dirname "$0")/../lib/common.sh"
DOWNLOADER=$BUILD/bin/VelmoranDownloader
PUBLISH=$BUILD/bin/velmoran-publish
need_programs "$DOWNLOADER" "$PUBLISH"
need_tools nginx curl time strace
. "$BENCH_LIB/measure.sh"
. "$BENCH_LIB/update.sh"
raise_open_files
make_work

publish_build "$COUNT" "$SIZE" 2> >(grep -v 'has no "go"' >&2)
start_nginx "$WORK/root" 256 || exit 1
# install_with_downloader runs the program through DOWNLOADER: a wrapper puts
# strace in front of it (the launcher it starts at the end is traced too, a
# stand-in of a few calls).
TRACE=$WORK/strace.txt
printf '#!/bin/sh\nexec strace -f -c -o "%s" "%s" "$@"\n' "$TRACE" "$BUILD/bin/VelmoranDownloader" > "$WORK/traced"
chmod +x "$WORK/traced"
DOWNLOADER=$WORK/traced install_with_downloader ours "http://127.0.0.1:$PORT"
echo "syscalls: fresh update of $COUNT x $SIZE bytes, strace -f -c of VelmoranDownloader ($BUILD/bin)"
sed 's/^/syscalls: /' "$TRACE"
awk -v n="$COUNT" '
  $NF ~ /^(newfstatat|fstat|stat|lstat|statx|openat|openat2|open|close|mkdir|mkdirat|rename|renameat|renameat2|unlink|unlinkat|fchmod|fchmodat|fsync|fdatasync|ftruncate|lseek|getdents64|readlink|readlinkat|access|faccessat|faccessat2|flock|utimensat|fcntl|getcwd)$/ {
    calls = ($4 ~ /^[0-9]+$/) ? $4 : $3; fs += calls; list = list sprintf(" %s %.2f", $NF, calls / n) }
  $NF ~ /^(recvfrom|recvmsg|read|sendto|sendmsg|write|writev|poll|ppoll|epoll_wait|connect|socket|futex)$/ {
    calls = ($4 ~ /^[0-9]+$/) ? $4 : $3; list2 = list2 sprintf(" %s %.2f", $NF, calls / n) }
  END {
    printf "syscalls: file-system calls per file %.2f:%s\n", fs / n, list
    printf "syscalls: network, I/O and thread calls per file:%s\n", list2 }' "$TRACE"
