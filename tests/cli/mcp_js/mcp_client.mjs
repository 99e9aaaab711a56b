// The official MCP SDK client against `zelk mcp`, over standard input and output (it spawns
// the program) or over streamable HTTP. Prints one JSON line with what it saw.
// Usage: node mcp_client.mjs stdio <zelk binary> <api url> [tool-call JSON]
//        node mcp_client.mjs http <url of /rpc> [tool-call JSON]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [mode, ...rest] = process.argv.slice(2);
const out = {};
try {
  let transport, call;
  if (mode === "stdio") {
    const [bin, api, c] = rest;
    call = c;
    transport = new StdioClientTransport({
      command: bin,
      args: ["mcp", "--api", api],
      env: process.env,
      stderr: "ignore",
    });
  } else {
    const [url, c] = rest;
    call = c;
    transport = new StreamableHTTPClientTransport(new URL(url));
  }
  const client = new Client({ name: "zelk-test", version: "1.0.0" });
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.tools = (await client.listTools()).tools.map((t) => t.name);
  out.whoami = await client.callTool({ name: "p2p_whoami", arguments: {} });
  if (call) {
    try {
      out.call = await client.callTool(JSON.parse(call));
    } catch (e) {
      out.callError = String(e.message ?? e);
    }
  }
  await client.close();
  out.ok = true;
} catch (e) {
  out.ok = false;
  out.error = String(e.message ?? e);
}
console.log(JSON.stringify(out));
