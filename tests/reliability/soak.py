#!/usr/bin/env python3
"""Fault soak and crash-and-restart runs of VelmoranDownloader.

The downloader runs in terminal mode in a temporary game folder against the
fault server (tests/fixtures/fault_server.py) serving a published distribution
folder with random faults per request. One round is one run of the program:

- fault rounds: every request may meet a fault (cut-off at a random byte,
  reset, refused connection, a stall shorter or longer than the time-out, a
  5xx or 404 answer, one wrong byte, a range that is ignored);
- kill rounds: the program is killed with SIGKILL at a moment picked from its
  log (during a transfer, while hashing, while installing) or at a random time;
  the next round checks that every partial download it left is resumed with a
  range request from its end;
- every few rounds the distribution changes (new sizes and contents, a file
  added or dropped).

After every round each listed file of the game folder must be absent, hold
its content from before the round, or hold exactly the new content (SHA-1);
a round may not crash the program nor run past its time bound (it is then
killed and counted as a hang). At the end faults are switched off and clean
runs (at most three: a spoiled partial costs one run by design) must install
everything.

    soak.py --downloader PATH [--seeds 1,2,3] [--rounds-per-seed N]
            [--long-stalls] [--work DIR] [--keep]

Exit status 0 when every rule held; the figures are printed at the end.
"""
import argparse
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FAULT_SERVER = os.path.join(ROOT, "tests", "fixtures", "fault_server.py")

SHORT_KINDS = ("cut,reset,refuse,stall,5xx,404,wrong_byte,ignore_range,"
               "interim_flood,drip,resume_503,oversized,no_length")
TIMEOUT_MS = 10000  # the connection's time-out per wait (THTTPConnection.Timeout)


def sha1(data):
    return hashlib.sha1(data).hexdigest().upper()


def file_sha1(path):
    try:
        with open(path, "rb") as f:
            return sha1(f.read())
    except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
        return None


# ---- the distribution ------------------------------------------------------

def content(path, version, size):
    return random.Random("%s:%d" % (path, version)).randbytes(size)


def distribution(version):
    """{path: bytes} of one version. Changed files change their size too: the
    engine counts a file of the listed size as current."""
    v = version
    files = {
        "Velmoran/Content/Paks/Velmoran-WindowsNoEditor.pak": content("pak", v, (12 << 20) + 37 * v),
        "Velmoran/Binaries/Win64/Velmoran.exe": content("exe", v // 2, (1 << 20) + 500 + 11 * (v // 2)),
        "Velmoran/Config/DefaultGame.ini": (
            "[/Script/EngineSettings.GeneralProjectSettings]\r\nProjectVersion=1.%d\r\n" % v).encode()
            + b"x" * v,
        "Velmoran/Content/Movies/intro.bin": content("movie", 0, 700000),
        "readme.txt": ("Velmoran %d\n" % v).encode() * (100 + v),
    }
    if v % 2 == 0:
        files["Velmoran/Content/Paks/extra-%d.pak" % v] = content("extra", v, 300000 + v)
    return files


def manifest(files):
    lines = ['<?xml version="1.0"?>', "<distribution>", "  <packages>"]
    for path, data in sorted(files.items()):
        local = path.replace("/", "\\")
        lines.append('    <file file="%s" size="%d">' % (local, len(data)))
        lines.append('      <part file="%s" sha1="%s" size="%d"/>' % (path, sha1(data), len(data)))
        lines.append("    </file>")
    lines += ["  </packages>", "</distribution>", ""]
    return "\n".join(lines).encode()


def publish(folder, files):
    dist = os.path.join(folder, "distribution")
    shutil.rmtree(folder, ignore_errors=True)
    for path, data in files.items():
        p = os.path.join(dist, path)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
    with open(os.path.join(dist, "public.xml"), "wb") as f:
        f.write(manifest(files))


# ---- the fault server -----------------------------------------------------

class Server:
    def __init__(self, log_path):
        self.proc = subprocess.Popen([sys.executable, FAULT_SERVER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            raise RuntimeError("fault server did not start")
        self.port = int(line[1])
        self.log_path = log_path
        self.command("log " + log_path)

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if answer != "ok":
            raise RuntimeError("fault server: %r -> %r" % (text, answer))

    def connections(self):
        self.proc.stdin.write("connections\n")
        self.proc.stdin.flush()
        return int(self.proc.stdout.readline().split()[1])

    def log_lines(self):
        try:
            with open(self.log_path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stop(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(5)
        except Exception:
            self.proc.kill()
            self.proc.wait()


# ---- one run of the downloader --------------------------------------------

class Soak:
    def __init__(self, args):
        self.args = args
        self.work = args.work or tempfile.mkdtemp(prefix="velmoran-soak-")
        os.makedirs(self.work, exist_ok=True)
        self.game = os.path.join(self.work, "game")
        self.appdata = os.path.join(self.work, "appdata")
        self.logfile = os.path.join(self.appdata, "Velmoran", "Saved", "logs", "VelmoranDownloader.log")
        self.failures = []
        self.figures = dict(rounds=0, fault_rounds=0, kill_rounds=0, killed=0, nothing_to_do=0, done=0, restarts=0, other_ends=0,
                            requests=0, faults=0, torn=0, crashes=0, hangs=0, resumes_expected=0,
                            resumes_seen=0, clean_runs=0)
        self.fault_kinds = {}
        self.kills = {}
        self.expect_resume = {}
        self.log_seen = 0
        self.round_log = ""
        self.version = 0
        self.files = {}
        self.all_paths = set()

    def fail(self, text):
        print("FAIL: " + text, flush=True)
        self.failures.append(text)

    def setup_game(self):
        shutil.rmtree(self.game, ignore_errors=True)
        os.makedirs(self.game)
        for name in ("VelmoranLauncher", "go"):
            p = os.path.join(self.game, name)
            with open(p, "w") as f:
                f.write('#!/bin/sh\necho %s >> "$(dirname "$0")/started.txt"\n' % name)
            os.chmod(p, 0o755)

    def set_version(self, version):
        self.version = version
        self.files = distribution(version)
        self.all_paths |= set(self.files)
        publish(os.path.join(self.work, "dist%d" % version), self.files)
        self.server.command("serve " + os.path.join(self.work, "dist%d" % version))

    def snapshot(self, paths):
        return {p: file_sha1(os.path.join(self.game, p)) for p in paths}

    def run_downloader(self, kill=None, bound=None, rng=None):
        """Runs the program once. kill: None, or (mode, delay_s). Returns (status, out)."""
        env = dict(os.environ)
        env.update(VELMORAN_UI="terminal", VELMORAN_DISTRIBUTION_ROOT="http://127.0.0.1:%d" % self.server.port,
                   LOCALAPPDATA=self.appdata, XDG_CONFIG_HOME=os.path.join(self.appdata, "config"))
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "VELMORAN_ANSWER"):
            env.pop(name, None)
        out_path = os.path.join(self.work, "out.txt")
        err_path = os.path.join(self.work, "err.txt")
        log_start = os.path.getsize(self.logfile) if os.path.exists(self.logfile) else 0
        bound = bound or self.args.bound
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            proc = subprocess.Popen([self.args.downloader], cwd=self.game, env=env, stdout=out, stderr=err,
                                    stdin=subprocess.DEVNULL, start_new_session=True)
            started = time.monotonic()
            killed = None
            log_pos = log_start
            pending = b""
            while proc.poll() is None:
                now = time.monotonic()
                if now - started > bound:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
                    with open(out_path, "rb") as f:
                        return "hang", f.read().decode("latin-1")
                if kill and killed is None:
                    mode, delay = kill
                    fire = False
                    if mode == "random":
                        fire = now - started >= delay
                    else:
                        try:
                            with open(self.logfile, "rb") as f:
                                f.seek(log_pos)
                                chunk = f.read()
                        except FileNotFoundError:
                            chunk = b""
                        log_pos += len(chunk)
                        pending += chunk
                        *complete, pending = pending.split(b"\n")
                        for line in complete:
                            line = line.rstrip(b"\r")
                            if mode == "transfer" and b"] Starting download of " in line:
                                fire = True
                            elif mode == "hashing" and b"] Get SHA1 of " in line and line.endswith(b".download"):
                                fire = True  # the worker hashes the finished partial download
                            elif mode == "install" and b"] Installing " in line:
                                fire = True
                        if fire and delay > 0:
                            time.sleep(delay)
                    if fire and proc.poll() is None:
                        os.kill(proc.pid, signal.SIGKILL)
                        killed = mode
                        proc.wait()
                        break
                time.sleep(0.002)
            code = proc.returncode
        with open(out_path, "rb") as f:
            out = f.read().decode("latin-1")
        with open(err_path, "rb") as f:
            err = f.read().decode("latin-1")
        if "Sanitizer" in err or "runtime error" in err:
            self.fail("sanitizer report in round %d:\n%s" % (self.figures["rounds"], err[-3000:]))
        try:
            with open(self.logfile, "rb") as f:
                f.seek(log_start)
                self.round_log = f.read().decode("latin-1")
        except FileNotFoundError:
            self.round_log = ""
        if killed:
            return "killed:" + killed, out
        if code < 0:
            return "crash(signal %d)" % -code, out + err
        return "exit %d" % code, out

    def new_requests(self):
        lines = self.server.log_lines()
        fresh = lines[self.log_seen:]
        self.log_seen = len(lines)
        return fresh

    def check_round(self, before, label):
        """Every listed file: absent, as before, or exactly the new content."""
        paths = set(before) | set(self.files)
        for p in sorted(paths):
            now = file_sha1(os.path.join(self.game, p))
            new = sha1(self.files[p]) if p in self.files else None
            if now is None or now == before.get(p) or now == new:
                continue
            self.figures["torn"] += 1
            keep = os.path.join(self.work, "torn-%d-%s" % (self.figures["rounds"], p.replace("/", "_")))
            shutil.copyfile(os.path.join(self.game, p), keep)
            self.fail("%s: %s is neither absent, its previous content nor the new content (kept as %s)"
                      % (label, p, keep))

    def note_partials(self):
        """After a kill: the partial downloads the next run has to resume."""
        self.expect_resume = {}
        for p, data in self.files.items():
            part = os.path.join(self.game, "download", p + ".download")
            if not os.path.isfile(part):
                continue
            n = os.path.getsize(part)
            target = os.path.join(self.game, p)
            have = file_sha1(target)
            if have == sha1(data):
                continue  # installed: nothing to fetch
            # A target of another size makes the manifest check drop a partial of
            # the same file name in the download folder's top level.
            if os.path.isfile(target) and os.path.getsize(target) != len(data) and "/" not in p:
                continue
            if 0 < n < len(data):
                self.expect_resume[p] = n

    def check_resumes(self, requests, killed):
        # A run whose manifest fetch failed asks for no file: the next one must resume.
        if not any("/distribution/public.xml" not in l.split()[1] for l in requests):
            return
        for p, n in self.expect_resume.items():
            first = [l for l in requests if l.split()[1].split("?")[0] == "/distribution/" + p]
            # A run killed right after its first transfer began may not have
            # asked for the others yet; the partial waits for the next run.
            if not first and killed:
                continue
            self.figures["resumes_expected"] += 1
            if not first:
                self.fail("round %d: the partial of %s (%d bytes) was not asked for" % (self.figures["rounds"], p, n))
            elif first[0].split()[2] != "range=%d" % n:
                self.fail("round %d: the partial of %s (%d bytes) was not resumed: %s"
                          % (self.figures["rounds"], p, n, first[0]))
            else:
                self.figures["resumes_seen"] += 1
        self.expect_resume = {}

    def round(self, rng, seed, number, kill):
        self.figures["rounds"] += 1
        before = self.snapshot(self.all_paths)
        kinds = SHORT_KINDS + (",stall_long" if self.args.long_stalls else "")
        rate = 0.0 if kill and rng.random() < 0.5 else self.args.rate
        self.server.command("faults %d-%d %.3f %s 1500 %d" % (seed, number, rate, kinds, TIMEOUT_MS + 1500))
        conn_base = self.server.connections()
        if kill:
            self.figures["kill_rounds"] += 1
            mode = rng.choice(["transfer", "transfer", "hashing", "install", "random"])
            delay = rng.uniform(0.0, 0.15) if mode == "transfer" else rng.uniform(0.1, 2.0) if mode == "random" else 0.0
            status, out = self.run_downloader(kill=(mode, delay))
        else:
            self.figures["fault_rounds"] += 1
            status, out = self.run_downloader()
        every = self.new_requests()
        self.figures["requests"] += len(every)
        # A reply is logged once it is sent; one to a run killed earlier may land
        # here late. Connections accepted before this round began are not its own.
        requests = [l for l in every if int(l.split()[0]) > conn_base]
        for line in every:
            kind = line.split()[3][len("fault="):]
            if kind != "none":
                self.figures["faults"] += 1
                self.fault_kinds[kind] = self.fault_kinds.get(kind, 0) + 1
        self.check_resumes(requests, status.startswith("killed:"))
        label = "round %d (seed %d, version %d, %s)" % (self.figures["rounds"], seed, self.version, status)
        lines = [l for l in out.splitlines() if l.strip()]
        if status.startswith("killed:"):
            k = status[len("killed:"):]
            self.kills[k] = self.kills.get(k, 0) + 1
            self.figures["killed"] += 1
        elif status == "hang":
            self.figures["hangs"] += 1
            self.fail(label + ": still running after %ds; killed. Last output: %s" % (self.args.bound, lines[-3:]))
        elif status.startswith("crash"):
            self.figures["crashes"] += 1
            self.fail(label + ": " + out[-2000:])
        elif "] Done\r\n" in self.round_log or "] Done\n" in self.round_log:
            self.figures["done"] += 1
        elif " doesnt match. Restarting the install process" in self.round_log:
            self.figures["restarts"] += 1
        elif "Starting download of " not in self.round_log and status == "exit 0":
            self.figures["nothing_to_do"] += 1
        else:
            self.figures["other_ends"] += 1  # the manifest could not be fetched or read
        self.check_round(before, label)
        if status.startswith("killed:"):
            self.note_partials()
        print("%-60s requests %3d faults %3d  last: %s" % (label, len(requests),
              sum(1 for l in requests if "fault=none" not in l), lines[-1] if lines else "-"), flush=True)

    def final_clean_round(self):
        self.server.command("faults off")
        before = self.snapshot(self.files)
        for attempt in range(3):
            self.figures["clean_runs"] += 1
            status, out = self.run_downloader()
            self.new_requests()
            if status in ("hang",) or status.startswith("crash"):
                self.fail("clean run %d: %s" % (attempt + 1, status))
                break
            if all(file_sha1(os.path.join(self.game, p)) == sha1(d) for p, d in self.files.items()):
                break
        self.check_round(before, "clean round")
        for p, d in sorted(self.files.items()):
            if file_sha1(os.path.join(self.game, p)) != sha1(d):
                self.fail("clean round: %s is not installed" % p)

    def run(self):
        self.t0 = time.monotonic()
        self.server = Server(os.path.join(self.work, "requests.log"))
        try:
            self.setup_game()
            self.set_version(0)
            for seed in self.args.seeds:
                rng = random.Random(seed)
                for n in range(self.args.rounds_per_seed):
                    # A new distribution once the game is complete, and now and
                    # then in the middle of an update; never while a partial
                    # download waits to be resumed.
                    complete = all(file_sha1(os.path.join(self.game, p)) == sha1(d) for p, d in self.files.items())
                    if not self.expect_resume and (complete or rng.random() < 0.2):
                        self.set_version(self.version + 1)
                    kill = rng.random() < self.args.kill_share
                    self.round(rng, seed, n, kill)
            self.final_clean_round()
        finally:
            self.server.stop()
        f = self.figures
        print("\nsoak: %d rounds (%d with faults, %d killed), %d requests, %d faults injected %s"
              % (f["rounds"], f["fault_rounds"], f["kill_rounds"], f["requests"], f["faults"],
                 dict(sorted(self.fault_kinds.items()))))
        print("soak: %d SIGKILLs %s (in the other kill rounds the run ended first); resumed partials %d of %d expected"
              % (f["killed"], dict(sorted(self.kills.items())), f["resumes_seen"], f["resumes_expected"]))
        print("soak: runs that ended in Done %d, in a digest restart %d, with nothing to do %d, on a manifest error %d"
              % (f["done"], f["restarts"], f["nothing_to_do"], f["other_ends"]))
        print("soak: torn or wrong files %d, crashes %d, hangs %d; distribution versions %d; final clean runs %d; %.0f s"
              % (f["torn"], f["crashes"], f["hangs"], self.version + 1, f["clean_runs"], time.monotonic() - self.t0))
        if not self.failures and not self.args.keep:
            shutil.rmtree(self.work, ignore_errors=True)
        elif self.failures:
            print("soak: %d failures; evidence in %s" % (len(self.failures), self.work))
        return 0 if not self.failures else 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--downloader", required=True)
    parser.add_argument("--seeds", default="1,2,3,4,5")
    parser.add_argument("--rounds-per-seed", type=int, default=20)
    parser.add_argument("--kill-share", type=float, default=0.35)
    parser.add_argument("--rate", type=float, default=0.25, help="share of requests that meet a fault")
    parser.add_argument("--long-stalls", action="store_true", help="also stalls longer than the time-out")
    parser.add_argument("--bound", type=int, default=240, help="seconds one run may take")
    parser.add_argument("--work")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    args.seeds = [int(s) for s in args.seeds.split(",") if s]
    args.downloader = os.path.abspath(args.downloader)
    return Soak(args).run()


if __name__ == "__main__":
    sys.exit(main())
