# Sourced by the benchmark scripts: timing one side of a comparison and reading
# the figures back. Needs WORK (a scratch folder).
#
#   timed NAME CMD...     runs CMD under /usr/bin/time (output in $WORK/NAME.out),
#                         appends "wall_s cpu_s peak_rss_kib" to $WORK/NAME.times;
#                         returns CMD's status
#   median NAME COLUMN    median of a column of NAME.times (1 wall, 2 cpu, 3 rss)
#   best NAME COLUMN      smallest value of that column
#   peak NAME             largest peak resident memory of NAME's runs, KiB
#   raise_open_files      lifts the soft limit of open files to the hard one: the
#                         downloader of today opens a connection and a file per
#                         job at once, and a server then holds as many sockets
#
# CPU is user + system of the process and every child it waited for (so a shell
# running curl and then sha1sum counts both), peak memory the largest single
# process among them.

timed() {
  local name=$1; shift
  local status=0
  /usr/bin/time -f "%e %U %S %M" -o "$WORK/time.txt" "$@" > "$WORK/$name.out" 2>&1 || status=$?
  # /usr/bin/time adds a "Command exited with non-zero status" line before the figures.
  tail -1 "$WORK/time.txt" | awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' >> "$WORK/$name.times"
  return $status
}

median() {
  sort -g -k"$2" "$WORK/$1.times" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}

best() { sort -g -k"$2" "$WORK/$1.times" | head -1 | awk -v c="$2" '{ print $c }'; }

peak() { sort -g -k3 "$WORK/$1.times" | tail -1 | awk '{ print $3 }'; }

raise_open_files() {
  local hard
  hard=$(ulimit -Hn)
  ulimit -n "$hard" 2>/dev/null || true
}
