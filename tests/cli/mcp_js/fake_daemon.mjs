// A stand-in daemon for the SDK's frame loop: accepts one registration socket, answers the
// hello, then sends a scripted series of frames and prints every frame it receives as one
// JSON line. Usage: node fake_daemon.mjs (prints {"port": N} first).
import { WebSocketServer } from "ws";

const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
const print = (v) => console.log(JSON.stringify(v));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
wss.on("listening", () => print({ port: wss.address().port }));
wss.on("connection", (ws, req) => {
  const want = new Set(["pong", "t1", "t2", "t3", "wspong"]);
  const seen = (key) => {
    want.delete(key);
    if (want.size === 0) {
      print({ done: true });
      ws.close();
      setTimeout(() => process.exit(0), 100);
    }
  };
  ws.on("pong", (data) => {
    print({ wspong: data.toString() });
    seen("wspong");
  });
  let first = true;
  ws.on("message", async (data) => {
    const text = data.toString();
    const frame = JSON.parse(text);
    if (first) {
      first = false;
      print({ hello: frame, token: req.headers["x-zelk-admin-token"] ?? null });
      ws.send(JSON.stringify({ type: "ready", registered: frame.capabilities.map((c) => c.id) }));
      ws.send(JSON.stringify({ type: "ping" }));
      ws.send("{nope");
      ws.send(JSON.stringify({ type: "ready", registered: [] }) + " trailing");
      ws.send(JSON.stringify({ type: "error", message: "just saying" }));
      ws.ping("abc");
      // The client adds its handlers once connect has returned: give it that moment.
      await sleep(300);
      ws.send(JSON.stringify({ type: "task", taskId: "t1", capabilityId: "missing", input: {} }));
      ws.send(JSON.stringify({
        type: "task", taskId: "t2", capabilityId: "echo", input: { message: "é".repeat(300) },
      }));
      ws.send(JSON.stringify({
        type: "task", taskId: "t3", capabilityId: "waits", input: { __reverseToolToken: "good" },
      }));
      await sleep(300);
      ws.send(JSON.stringify({
        type: "stream", taskId: "t3",
        delta: { type: "reverse-tool-result", task_id: "t3", id: "call-1", tool: "x", output: 1,
                 permissionToken: "bad" },
      }));
      return;
    }
    print({ got: frame });
    if (frame.type === "pong") seen("pong");
    if (frame.taskId) seen(frame.taskId);
  });
});
setTimeout(() => process.exit(3), 20000);
