// A WebSocket client of the daemon's SDK registration socket, written apart from the daemon's
// own code: node sdk_client.mjs <url> <token-mode> <token> <cap-id> <answer|hold>
// token-mode is "header", "hello" or "none". Every frame received is printed as one line.
import WebSocket from 'ws';

const [url, mode, token, capId, behaviour] = process.argv.slice(2);
const headers = mode === 'header' ? { 'X-Zelk-Admin-Token': token } : {};
const ws = new WebSocket(url, { headers });

ws.on('open', () => {
  const hello = {
    type: 'hello',
    version: 1,
    capabilities: [{ id: capId, description: 'answers from an outside process' }],
  };
  if (mode === 'hello') hello.ownerToken = token;
  ws.send(JSON.stringify(hello));
});
const held = [];
ws.on('message', (data) => {
  const frame = JSON.parse(data.toString());
  process.stdout.write(JSON.stringify(frame) + '\n');
  if (frame.type === 'ping') ws.send(JSON.stringify({ type: 'pong' }));
  if (frame.type === 'task' && behaviour === 'reverse16') {
    held.push(frame);
    if (held.length === 16) {
      for (const t of held.reverse()) {
        ws.send(JSON.stringify({
          type: 'result',
          taskId: t.taskId,
          result: { echo: t.input, taskId: t.taskId },
          summary: 'answered ' + t.input.n,
        }));
      }
      held.length = 0;
    }
  }
  if (frame.type === 'task' && behaviour === 'answer') {
    ws.send(JSON.stringify({
      type: 'result',
      taskId: frame.taskId,
      result: { reply: 'sdk:' + frame.input.text },
      summary: 'sdk answered',
    }));
  }
});
ws.on('close', (code) => {
  process.stdout.write(JSON.stringify({ closed: code }) + '\n');
  process.exit(0);
});
ws.on('error', (err) => {
  process.stdout.write(JSON.stringify({ failed: String(err) }) + '\n');
});
process.on('SIGTERM', () => ws.close());
