#!/bin/sh
# Every figure of the call path and the stream path in one run, on one machine state:
#   - agent echo call between two nodes, sequential and 64 in flight, beside the bare
#     request-response of the same stack (zelk_bench_agent), then the two at 64 in flight and
#     one call at a time in alternating rounds on nodes that stay up (the share and the gap of
#     each round are taken under one machine state; on a machine whose speed changes from one
#     second to the next the two benchmarks above may not be); each run at 64 in flight also gives the CPU time of a fixed
#     piece of work on each node's loop 0 (`*_probe_ms`), which tells a slow spell of the
#     machine from slower code;
#   - one stream through Noise and Yamux, Yamux alone and plain TCP, ping round trip of the
#     stack beside TCP (zelk_bench_p2p_stack), and one core of ChaCha20-Poly1305
#     (`openssl speed`) right after; the stream keeps about four cores busy at once (two
#     loops, two sealing helpers) where `openssl speed` takes one core, so each of these
#     lines also gives machine_others_cpu, the cores the machine's other processes used
#     meanwhile, and machine_steal_cpu, the cores' worth of time the hypervisor held the
#     vCPUs up: with five or six of eight taken by others the stream moves about 40% less
#     than with two or three, and with one or two cores of steal about half, whatever the code
#     does;
#   - POST /call from A's local API to B's echo cap beside the in-node call (zelk_bench_call);
#   - `zelk call` as a whole process (zelk_bench_call_command).
# Usage: bench/call_path_figures.sh [build dir, default build-bench] (a Release build with
# -DZELK_BENCH=ON).
set -eu
dir=${1:-build-bench}/bench
for b in agent p2p_stack call call_command; do
  if [ ! -x "$dir/zelk_bench_$b" ]; then
    echo "call_path_figures: $dir/zelk_bench_$b is missing; build it first" >&2
    exit 1
  fi
done
echo "== load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== agent echo call beside bare request-response"
ZELK_BENCH_PROBE=1 "$dir/zelk_bench_agent"
echo "== agent echo call and bare request-response in alternating rounds, 64 in flight, then one at a time"
ZELK_BENCH_PAIRED_ROUNDS=10 "$dir/zelk_bench_agent" --benchmark_filter='^$' 2>&1 | grep '^paired'
echo "== stream and ping: stack beside TCP"
"$dir/zelk_bench_p2p_stack" \
  --benchmark_filter='BM_TcpThroughput|BM_YamuxOnlyThroughput|BM_StackThroughput|PingRtt'
echo "== one core of ChaCha20-Poly1305"
openssl speed -seconds 3 -evp chacha20-poly1305 2>/dev/null | tail -2
echo "== POST /call beside the in-node call"
"$dir/zelk_bench_call"
echo "== zelk call, the whole process"
"$dir/zelk_bench_call_command"
