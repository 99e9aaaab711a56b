#pragma once

// A stdio MCP server for the chat's publishing tests, run with python3 and the path of a file
// where it notes its pid. It offers one tool, "shout", which answers its "prompt" argument in
// upper case, and it writes a line on standard error when it starts.
namespace zelk::chat_test {

inline constexpr const char* kStdioMcpServer = R"PY(import json, os, sys
open(sys.argv[1], "w").write(str(os.getpid()))
sys.stderr.write("mcp server up\n"); sys.stderr.flush()
for line in sys.stdin:
    msg = json.loads(line)
    if "id" not in msg:
        continue
    m = msg["method"]
    if m == "initialize":
        res = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
               "serverInfo": {"name": "s", "version": "1"}}
    elif m == "tools/list":
        res = {"tools": [{"name": "shout", "description": "upper case",
                          "inputSchema": {"type": "object"}}]}
    elif m == "tools/call":
        args = msg["params"].get("arguments", {})
        res = {"content": [{"type": "text", "text": str(args.get("prompt", "")).upper()}]}
    else:
        res = {}
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": res}) + "\n")
    sys.stdout.flush()
)PY";

}  // namespace zelk::chat_test
