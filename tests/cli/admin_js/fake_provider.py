#!/usr/bin/env python3
"""A fake model provider for the credential proxy tests.

Speaks just enough of the OpenAI chat-completions and Anthropic Messages dialects (plain JSON
and event streams) for the official clients. Only the key held in the file named by
--key-file is accepted; every request is logged as one JSON line (path, authorization,
x-api-key) to --log. Prints the port on the first line of standard output.
"""
import argparse
import json
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None


def log_request(handler, body):
    with open(ARGS.log, "a") as f:
        f.write(json.dumps({
            "method": handler.command,
            "path": handler.path,
            "authorization": handler.headers.get("authorization"),
            "x-api-key": handler.headers.get("x-api-key"),
            "host": handler.headers.get("host"),
            "accept-encoding": handler.headers.get("accept-encoding"),
        }) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, body, ctype="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("content-type", ctype)
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.handle_any(b"")

    def do_POST(self):
        n = int(self.headers.get("content-length") or 0)
        self.handle_any(self.rfile.read(n) if n else b"")

    def handle_any(self, raw):
        log_request(self, raw)
        with open(ARGS.key_file) as f:
            accepted = f.read().strip()
        if self.headers.get("authorization") != "Bearer " + accepted:
            self.reply(401, json.dumps({"error": {"type": "authentication_error",
                                                  "message": "bad key"}}))
            return
        try:
            req = json.loads(raw or b"{}")
        except ValueError:
            req = {}
        path = self.path.split("?")[0]
        stream = bool(req.get("stream"))
        if path.endswith("/chat/completions"):
            self.openai(req, stream)
        elif path.endswith("/messages"):
            self.anthropic(req, stream)
        elif path.endswith("/models"):
            self.reply(200, json.dumps({"object": "list", "data": []}))
        else:
            self.reply(404, json.dumps({"error": "no such path"}))

    def openai(self, req, stream):
        model = req.get("model", "m")
        if not stream:
            self.reply(200, json.dumps({
                "id": "c1", "object": "chat.completion", "created": 1, "model": model,
                "choices": [{"index": 0, "finish_reason": "stop",
                             "message": {"role": "assistant", "content": "hello from fake"}}],
                "usage": {"prompt_tokens": 5, "completion_tokens": 3, "total_tokens": 8}}))
            return
        events = []
        for i, piece in enumerate(["hello ", "from ", "fake"]):
            events.append({"id": "c1", "object": "chat.completion.chunk", "created": 1,
                           "model": model, "usage": None,
                           "choices": [{"index": 0, "delta": {"content": piece},
                                        "finish_reason": None}]})
        events.append({"id": "c1", "object": "chat.completion.chunk", "created": 1, "model": model,
                       "choices": [], "usage": {"prompt_tokens": 12, "completion_tokens": 7,
                                                "total_tokens": 19}})
        body = "".join("data: " + json.dumps(e) + "\n\n" for e in events) + "data: [DONE]\n\n"
        self.reply(200, body, "text/event-stream")

    def anthropic(self, req, stream):
        model = req.get("model", "m")
        if not stream:
            self.reply(200, json.dumps({
                "id": "msg_1", "type": "message", "role": "assistant", "model": model,
                "content": [{"type": "text", "text": "hello from fake"}],
                "stop_reason": "end_turn", "stop_sequence": None,
                "usage": {"input_tokens": 4, "output_tokens": 6}}))
            return
        events = [
            ("message_start", {"type": "message_start", "message": {
                "id": "msg_1", "type": "message", "role": "assistant", "model": model,
                "content": [], "stop_reason": None, "stop_sequence": None,
                "usage": {"input_tokens": 10, "output_tokens": 1}}}),
            ("content_block_start", {"type": "content_block_start", "index": 0,
                                     "content_block": {"type": "text", "text": ""}}),
            ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                     "delta": {"type": "text_delta", "text": "hello from fake"}}),
            ("content_block_stop", {"type": "content_block_stop", "index": 0}),
            ("message_delta", {"type": "message_delta",
                               "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                               "usage": {"output_tokens": 25}}),
            ("message_stop", {"type": "message_stop"}),
        ]
        body = "".join("event: %s\ndata: %s\n\n" % (n, json.dumps(e)) for n, e in events)
        self.reply(200, body, "text/event-stream")


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--key-file", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    ARGS = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if ARGS.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.cert, ARGS.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
