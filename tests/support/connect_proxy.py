#!/usr/bin/env python3
"""A small HTTP proxy for the tests: CONNECT tunnels (for https) and
absolute-form requests (for http), to loopback addresses only.

Prints its port on the first line of stdout, then logs one line per request
to --log: "CONNECT host:port", "GET http://host:port/path", each followed by
" auth=<Proxy-Authorization value>" when the client sent one. With
--user USER:PASSWORD every request without that Basic authorization gets 407.
A plain request is forwarded with "Connection: close" and answered once.
"""
import argparse
import base64
import socket
import threading

LOOPBACK = {"127.0.0.1", "localhost", "::1"}


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(65536)
        if not piece:
            return None, b""
        data += piece
        if len(data) > 1 << 20:
            return None, b""
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1").split("\r\n"), rest


def relay(a, b):
    try:
        while True:
            piece = a.recv(65536)
            if not piece:
                break
            b.sendall(piece)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def split_host_port(text, default_port):
    if text.startswith("["):
        host, _, rest = text[1:].partition("]")
        port = rest[1:] if rest.startswith(":") else default_port
    else:
        host, _, port = text.partition(":")
        port = port or default_port
    return host, int(port)


def handle(client, args, log, lock):
    try:
        lines, rest = read_head(client)
        if not lines:
            return
        method, target, version = (lines[0].split(" ") + ["", ""])[:3]
        headers = lines[1:]
        auth = next((h.split(":", 1)[1].strip() for h in headers if h.lower().startswith("proxy-authorization:")), "")
        with lock:
            log.write(f"{method} {target}" + (f" auth={auth}" if auth else "") + "\n")
            log.flush()
        if args.user and auth != "Basic " + base64.b64encode(args.user.encode()).decode():
            client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                           b"Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        if method == "CONNECT":
            host, port = split_host_port(target, "443")
        else:
            if not target.startswith("http://"):
                client.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
                return
            hostport, _, path = target[len("http://"):].partition("/")
            host, port = split_host_port(hostport, "80")
        if host not in LOOPBACK:
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        upstream = socket.create_connection((host, port), timeout=10)
        upstream.settimeout(None)
        if method == "CONNECT":
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
        else:
            kept = [h for h in headers if not h.lower().startswith(("proxy-", "connection:", "keep-alive:"))]
            head = [f"{method} /{path} {version}"] + kept + ["Connection: close", "", ""]
            upstream.sendall("\r\n".join(head).encode("latin-1") + rest)
        other = threading.Thread(target=relay, args=(upstream, client), daemon=True)
        other.start()
        relay(client, upstream)
        other.join()
        upstream.close()
    except OSError:
        pass
    finally:
        client.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--user", default="")
    args = parser.parse_args()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    print(server.getsockname()[1], flush=True)
    lock = threading.Lock()
    with open(args.log, "a") as log:
        while True:
            client, _ = server.accept()
            threading.Thread(target=handle, args=(client, args, log, lock), daemon=True).start()


if __name__ == "__main__":
    main()
