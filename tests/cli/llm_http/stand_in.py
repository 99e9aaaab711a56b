#!/usr/bin/env python3
"""A stand-in model provider for the direct model-call tests.

Answers every POST with the reply described in <dir>/scenario.json and logs each request as
one JSON line in <dir>/requests.jsonl (path, host, headers with lower-case names, body in
base64). The scenario: {"status": 200, "content_type": "...", "pieces": ["text" or
"b64:<base64>", ...], "gap_ms": 50, "stall_ms": 0}; the pieces go out as separate chunks
of a chunked body, `gap_ms` apart, and after the first piece the server waits `stall_ms`.
Writes <dir>/ready-<port> once listening.
"""
import argparse
import base64
import json
import ssl
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_POST(self):
        n = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(n) if n else b""
        with open(ARGS.dir + "/requests.jsonl", "a") as f:
            f.write(json.dumps({
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": base64.b64encode(body).decode(),
            }) + "\n")
        with open(ARGS.dir + "/scenario.json") as f:
            sc = json.load(f)
        self.send_response(sc.get("status", 200))
        self.send_header("content-type", sc.get("content_type", "text/event-stream"))
        self.send_header("transfer-encoding", "chunked")
        self.end_headers()
        for i, piece in enumerate(sc.get("pieces", [])):
            data = base64.b64decode(piece[4:]) if piece.startswith("b64:") else piece.encode()
            try:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
            except OSError:
                return
            time.sleep(sc.get("gap_ms", 30) / 1000)
            if i == 0 and sc.get("stall_ms"):
                time.sleep(sc["stall_ms"] / 1000)
        try:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            pass
        self.close_connection = True


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    ARGS = p.parse_args()
    srv = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    srv.daemon_threads = True
    if ARGS.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.cert, ARGS.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    open("%s/ready-%d" % (ARGS.dir, ARGS.port), "w").close()
    srv.serve_forever()


if __name__ == "__main__":
    main()
