#!/usr/bin/env python3
"""A distribution server on 127.0.0.1 that answers chosen targets with one hostile
reply kind and everything else honestly; used by bench/faults/run.sh.

    hostile_server.py --root DIST_DIR --fault KIND --target PATH [--target PATH ...]
                      --log FILE --port-file FILE [--rating TEXT]

Serves GET requests below DIST_DIR (ranges "bytes=N-" answered with 206) and
/ajax/hwtest.php with the rating text. A request whose path (without query) is
one of the targets meets KIND:

    none            served honestly
    interim         "HTTP/1.1 100 Continue" replies until the client leaves
    endless         200 without Content-Length: the file, then filler, until the client leaves
    resume_503      a request with Range gets a 503 page (one without Range is served)
    status_404      a 404 page
    longer          the file plus 100,000 extra bytes, announced with their true length
    huge_length     Content-Length 10^18, then the file and filler until the client leaves
    drip            the head at once, then the body one byte every 9 s
    blank_lines     empty lines ("\\r\\n") instead of a status line, until the client leaves
    cut             the announced length, a body cut after CUT_AT bytes, then close

The port file gets two lines: "port N" and "blackhole N", a port whose listener
never accepts and whose queue is full (a connect to it waits until the client
gives up). Each request read is logged as one line, written before the answer:
"CONN METHOD TARGET range=N|- fault=KIND", the request line's bytes escaped as
Python would, so a CR or LF the client put on the wire shows as \\r or \\n and a
second request smuggled into one shows as a line of its own.
"""
import argparse
import os
import socket
import threading
import time
import urllib.parse

lock = threading.Lock()
args = None
conn_counter = 0


def log(line):
    with lock:
        with open(args.log, "a") as f:
            f.write(line + "\n")


def escaped(data):
    return repr(bytes(data))[2:-1]


def send(sock, data):
    try:
        sock.sendall(data)
        return True
    except OSError:
        return False


def send_forever(sock, data, limit_s=600):
    """Sends data again and again until the client leaves (bounded in time so a
    stuck client cannot keep this thread for ever)."""
    end = time.monotonic() + limit_s
    while time.monotonic() < end:
        if not send(sock, data):
            return


def reply(status, reason, body, extra=(), length=None):
    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    head += "Content-Length: %d\r\n" % (len(body) if length is None else length)
    for line in extra:
        head += line + "\r\n"
    return head.encode() + b"\r\n" + body


def read_head(sock, pending):
    while b"\r\n\r\n" not in pending:
        try:
            data = sock.recv(65536)
        except OSError:
            return None, b""
        if not data:
            return None, b""
        pending += data
    head, _, rest = pending.partition(b"\r\n\r\n")
    return head, rest


def handle(sock, conn_id):
    pending = b""
    sock.settimeout(600)
    while True:
        head, pending = read_head(sock, pending)
        if head is None:
            return
        lines = head.split(b"\r\n")
        words = lines[0].split(b" ")
        method = words[0]
        target = words[1] if len(words) > 1 else b""
        range_start = None
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"range" and value.strip().startswith(b"bytes="):
                try:
                    range_start = int(value.strip()[6:].split(b"-")[0])
                except ValueError:
                    pass
        path = target.split(b"?", 1)[0]
        fault = args.fault if path.decode("latin-1") in args.target else "none"
        log("%d %s range=%s fault=%s" % (conn_id, escaped(lines[0]),
                                          "-" if range_start is None else range_start, fault))
        # Every line of the head that looks like a request line of its own: a
        # name that broke the request would show here.
        for extra in lines[1:]:
            if extra.split(b" ")[0] in (b"GET", b"POST", b"HEAD", b"PUT") or b"HTTP/1." in extra:
                log("%d EXTRA-REQUEST-LINE %s" % (conn_id, escaped(extra)))
        if not serve(sock, method, path, range_start, fault):
            return


def serve(sock, method, path, range_start, fault):
    """False when the connection is to end."""
    if path == b"/ajax/hwtest.php":
        body = args.rating.encode("latin-1").decode("unicode_escape").encode("latin-1")
        full = body
    else:
        rel = urllib.parse.unquote_to_bytes(path).lstrip(b"/")
        full = None
        if rel and b".." not in rel.split(b"/"):
            try:
                with open(os.path.join(args.root.encode(), rel), "rb") as f:
                    full = f.read()
            except OSError:
                full = None
    if full is None:
        return send(sock, reply(404, "Not Found", b"<html>404 Not Found</html>"))

    if fault == "interim":
        send_forever(sock, b"HTTP/1.1 100 Continue\r\n\r\n")
        return False
    if fault == "blank_lines":
        send_forever(sock, b"\r\n" * 4096)
        return False
    if fault == "endless":
        if send(sock, b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + full):
            send_forever(sock, b"x" * 65536)
        return False
    if fault == "huge_length":
        if send(sock, reply(200, "OK", full, length=10**18)):
            send_forever(sock, b"x" * 65536)
        return False
    if fault == "status_404":
        return send(sock, reply(404, "Not Found", b"<html>404 Not Found</html>"))
    if fault == "resume_503" and range_start is not None:
        return send(sock, reply(503, "Service Unavailable", b"<html>503 Service Unavailable</html>"))
    if fault == "longer":
        return send(sock, reply(200, "OK", full + b"y" * 100000))
    if fault == "cut":
        send(sock, reply(200, "OK", full[:args.cut_at], length=len(full)))
        return False

    if range_start is not None and 0 < range_start < len(full):
        status, reason, body = 206, "Partial Content", full[range_start:]
        extra = ["Content-Range: bytes %d-%d/%d" % (range_start, len(full) - 1, len(full))]
    else:
        status, reason, body, extra = 200, "OK", full, []
    if fault == "drip":
        if not send(sock, reply(status, reason, b"", extra, length=len(body))):
            return False
        for i in range(len(body)):
            if not send(sock, body[i:i + 1]):
                return False
            time.sleep(9)
        return True
    return send(sock, reply(status, reason, body, extra))


def blackhole():
    """A listener that never accepts, its queue filled by our own connects."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    held = [listener]
    for _ in range(4):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(listener.getsockname())
        except OSError:
            pass
        held.append(s)
    return listener.getsockname()[1], held


def main():
    global args, conn_counter
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--fault", default="none")
    parser.add_argument("--target", action="append", default=[])
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--rating", default="+rating=3\\r\\nCONFIG:fs=0,res=80,sh=1")
    parser.add_argument("--cut-at", type=int, default=0)
    args = parser.parse_args()
    open(args.log, "w").close()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    hole_port, _held = blackhole()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("port %d\nblackhole %d\n" % (listener.getsockname()[1], hole_port))
    os.rename(tmp, args.port_file)
    while True:
        sock, _ = listener.accept()
        conn_counter += 1

        def run(s=sock, n=conn_counter):
            try:
                handle(s, n)
            finally:
                s.close()
        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    main()
