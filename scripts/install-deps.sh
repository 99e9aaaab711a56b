#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking zelk need.
# Idempotent: asks apt only for what is missing, so a second run costs a second.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache mold
  libboost1.81-dev libssl-dev nlohmann-json3-dev libtomlplusplus-dev libyaml-cpp-dev libyaml-dev
  libsqlite3-dev libspdlog-dev libfmt-dev libutf8proc-dev libmagic-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format clang-14 libclang-rt-14-dev
  iproute2 nftables
  libnghttp2-dev sqlite3 curl jq git systemd bubblewrap firejail python3 python3-cryptography
  prometheus python3-prometheus-client openssl
  # the node management page's browser test: headless Chromium driven by Selenium
  chromium chromium-driver python3-selenium fonts-wqy-zenhei
  python3-yaml
  # the workflow report tests: the Markdown report through cmark-gfm, the HTML page through tidy
  cmark-gfm tidy
  # the line REPL's terminal tests drive it in tmux
  # terminal-driven command tests (hidden prompts, countdowns, quizzes)
  tmux
)
# The interop tests run peers written for Node.js; a machine that already has node keeps its own.
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "install-deps: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
    as_root=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm tools the tests run, pinned, in a directory of their own ($ZELK_NPM_TOOLS):
# Verdaccio, the npm registry of the self-update tests.
npm_tools_dir="${ZELK_NPM_TOOLS:-$HOME/.cache/zelk-npm-tools}"
# (6.8.0: the last release that runs on Node.js 20.)
npm_tools=(verdaccio@6.8.0)
if [ "$(cat "$npm_tools_dir/.installed" 2>/dev/null)" != "${npm_tools[*]}" ]; then
  echo "install-deps: installing ${npm_tools[*]} into $npm_tools_dir"
  mkdir -p "$npm_tools_dir"
  npm install --no-audit --no-fund --loglevel=error --prefix "$npm_tools_dir" "${npm_tools[@]}"
  echo "${npm_tools[*]}" > "$npm_tools_dir/.installed"
fi

# The MCP tests' independent counterparts (tests/cli/mcp_js: the official MCP SDK, the
# reference MCP server, ws), pinned by their lock file and installed beside it.
mcp_js="$(cd "$(dirname "$0")/.." && pwd)/tests/cli/mcp_js"
if ! cmp -s "$mcp_js/package-lock.json" "$mcp_js/node_modules/.installed-lock" 2>/dev/null; then
  echo "install-deps: installing the MCP test counterparts into $mcp_js/node_modules"
  (cd "$mcp_js" && npm ci --no-audit --no-fund --loglevel=error) &&
    cp "$mcp_js/package-lock.json" "$mcp_js/node_modules/.installed-lock"
fi
