#!/usr/bin/env python3
# A stand-in for a coding-agent tool that keeps its own conversations under $HOME/sessions.
# "--new" starts one and prints its id as an NDJSON event; "--resume ID" continues it; no
# session argument answers statelessly. The prompt comes on standard input.
import json, os, sys, uuid

store = os.path.join(os.environ["HOME"], "sessions")
os.makedirs(store, exist_ok=True)
prompt = sys.stdin.read().strip()
args = sys.argv[1:]
if args[:1] == ["--new"]:
    sid = str(uuid.uuid4())
    turn = 1
    print(json.dumps({"type": "system", "subtype": "init", "session_id": sid}))
elif args[:1] == ["--resume"] and len(args) > 1:
    sid = args[1]
    path = os.path.join(store, sid)
    if not os.path.exists(path):
        print("Error: No such session: " + sid, file=sys.stderr)
        sys.exit(1)
    with open(path) as f:
        turn = int(f.read()) + 1
else:
    print(json.dumps({"type": "result", "text": "stateless: " + prompt}))
    sys.exit(0)
with open(os.path.join(store, sid), "w") as f:
    f.write(str(turn))
print(json.dumps({"type": "result", "session": sid, "turn": turn, "text": prompt}))
