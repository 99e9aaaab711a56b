// The official MCP SDK client against the MCP HTTP listener: initialize, then tools/list.
// Prints one JSON line. Usage: node mcp_client.mjs <url of /rpc> [bearer token]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token] = process.argv.slice(2);
const out = {};
try {
  const headers = token ? { authorization: `Bearer ${token}` } : {};
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
  const client = new Client({ name: "zelk-test", version: "1.0.0" });
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  out.tools = (await client.listTools()).tools;
  await client.close();
  out.ok = true;
} catch (e) {
  out.ok = false;
  out.error = String(e.message ?? e);
}
console.log(JSON.stringify(out));
