/*
 * Serves the node's management page, a single HTML document with its styles and script held in one
 * string constant. The document carries no node data: once loaded, its script fetches everything
 * from the daemon's JSON routes. A timer repeats the overview and the active tab's refresh every
 * three seconds; the chat and search tabs have no timed refresh. Chat posts to /call?stream=1 and
 * splits the answer into server-sent events at blank lines. The token from the page's header goes
 * only with capability changes and access changes, as the X-Zelk-Admin-Token header.
 */
#include "cli/api/ui.h"

namespace zelk::cli::api::ui {

namespace {

// clang-format off
constexpr std::string_view kPage = R"ZELKUI(<!doctype html>
<html lang="zh">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>zelk — 节点管理</title>
<style>
*{box-sizing:border-box}
body{margin:0;background:#0e0f12;color:#e8e8ea;font:14px system-ui,-apple-system,"Segoe UI",sans-serif}
header{display:flex;align-items:center;gap:12px;padding:14px 20px;border-bottom:1px solid #23262d;flex-wrap:wrap}
header h1{margin:0;font-size:18px;letter-spacing:.5px}
.dot{width:12px;height:12px;border-radius:50%;background:#666;display:inline-block}
.dot.ok{background:#22c55e}
.dot.bad{background:#ef4444}
#meta{color:#999;font-family:ui-monospace,Menlo,monospace;font-size:12px}
.token{margin-left:auto;display:flex;gap:6px;align-items:center}
.token small{color:#999}
nav{display:flex;gap:4px;padding:0 20px;border-bottom:1px solid #23262d}
nav button{background:none;border:0;border-bottom:2px solid transparent;color:#999;padding:10px 12px;cursor:pointer;font:inherit}
nav button.active{color:#e8e8ea;border-bottom-color:#6366f1}
main{padding:20px;max-width:1100px}
section{display:none}
section.active{display:block}
.card{background:#14161b;border:1px solid #23262d;border-radius:8px;padding:14px 16px;margin-bottom:16px}
.card h3{margin:0 0 10px;font-size:11px;text-transform:uppercase;letter-spacing:1px;color:#999;font-weight:600}
.grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(200px,1fr));gap:16px;margin-bottom:16px}
.stat .label{color:#999;font-size:12px}
.stat .value{font-size:26px;font-weight:600;margin:4px 0}
.stat .sub{color:#999;font-size:12px;min-height:1em}
dl{display:grid;grid-template-columns:90px 1fr;gap:6px 12px;margin:0}
dt{color:#999}
dd{margin:0;font-family:ui-monospace,Menlo,monospace;word-break:break-all}
pre{margin:0;font-family:ui-monospace,Menlo,monospace;font-size:12px;white-space:pre-wrap;word-break:break-all}
.row{display:flex;align-items:center;gap:12px;padding:8px 0;border-bottom:1px solid #23262d}
.row:last-child{border-bottom:0}
.row .id{font-family:ui-monospace,Menlo,monospace;min-width:140px}
.row .desc{flex:1;min-width:0;word-break:break-word}
.row .actions{display:flex;gap:6px}
.row.click{cursor:pointer}
.row.click:hover{background:#181b21}
.small{font-size:12px;color:#999}
.mono{font-family:ui-monospace,Menlo,monospace}
.pill{display:inline-block;border:1px solid #23262d;border-radius:999px;padding:1px 8px;font-size:12px;color:#e8e8ea;background:#0e0f12}
.muted{color:#999}
.form{display:flex;gap:8px;flex-wrap:wrap;align-items:center}
label{color:#999;font-size:12px}
input,select{background:#0e0f12;color:#e8e8ea;border:1px solid #23262d;border-radius:6px;padding:6px 8px;font:inherit}
button{background:#23262d;color:#e8e8ea;border:1px solid #2e323b;border-radius:6px;padding:6px 12px;cursor:pointer;font:inherit}
button.primary{background:#4338ca;border-color:#4338ca}
button:disabled{opacity:.5;cursor:default}
#chat-out{max-height:360px;overflow:auto;white-space:pre-wrap;word-break:break-word;margin-top:10px;padding:10px;background:#0e0f12;border:1px solid #23262d;border-radius:6px;min-height:60px}
#ws-log{max-height:400px;overflow:auto}
#toast{position:fixed;right:20px;bottom:20px;padding:10px 14px;border-radius:8px;color:#fff;display:none;max-width:480px;word-break:break-word}
#toast.ok{background:#22c55e;display:block}
#toast.bad{background:#ef4444;display:block}
</style>
</head>
<body>
<header>
  <h1>zelk</h1>
  <span id="dot" class="dot"></span>
  <span id="meta">连接中…</span>
  <span class="token">
    <small>管理令牌</small>
    <input id="token" type="password" autocomplete="off" placeholder="~/.zelk/.admin-token 的内容">
    <button id="token-save">保存</button>
    <button id="token-clear">清除</button>
  </span>
</header>
<nav id="nav">
  <button data-tab="status" class="active">概览</button>
  <button data-tab="caps">能力</button>
  <button data-tab="peers">节点</button>
  <button data-tab="find">搜索</button>
  <button data-tab="chat">聊天</button>
  <button data-tab="sessions">会话</button>
  <button data-tab="access">访问</button>
</nav>
<main>
<section id="tab-status" class="active">
  <div class="grid" id="stats"></div>
  <div class="card"><h3>身份</h3>
    <dl><dt>peerId</dt><dd id="id-peer">?</dd><dt>agent</dt><dd id="id-agent">?</dd><dt>wire</dt><dd id="id-wire">?</dd></dl>
  </div>
  <div class="card"><h3>监听地址</h3><pre id="addrs">…</pre></div>
</section>
<section id="tab-caps">
  <div class="card"><h3>添加 LLM 后端</h3>
    <div class="form">
      <label>预设 <select id="cap-preset">
        <option value="">— 选预设 —</option>
        <option value="claude">claude (Anthropic)</option>
        <option value="codex">codex (OpenAI)</option>
        <option value="gemini">gemini (Google)</option>
        <option value="deepseek">deepseek (HTTP shim)</option>
        <option value="glm">glm (智谱)</option>
        <option value="kimi">kimi (Moonshot)</option>
        <option value="ollama">ollama (本地)</option>
      </select></label>
      <label>自定义命令 <input id="cap-cmd" size="36" placeholder="或写整条命令，如 python ~/bot.py"></label>
      <label>cap-id <input id="cap-id" size="14" placeholder="默认 = 预设名"></label>
      <button id="cap-add" class="primary">添加</button>
    </div>
  </div>
  <div class="card"><h3>已注册能力</h3><div id="caps-list"></div></div>
</section>
<section id="tab-peers">
  <div class="card"><h3>已连接节点</h3><div id="peers-list"></div></div>
</section>
<section id="tab-find">
  <div class="card"><h3>全网搜索能力</h3>
    <div class="form">
      <input id="find-q" size="48" placeholder="自然语言描述，如：能翻译中英文的 LLM">
      <button id="find-go" class="primary">搜索</button>
    </div>
    <div id="find-list"></div>
  </div>
</section>
<section id="tab-chat">
  <div class="card"><h3>跟 cap 聊（per-chunk 流式）</h3>
    <div class="form">
      <label>cap <select id="chat-cap"></select></label>
      <label>peerId <input id="chat-peer" size="24" placeholder="留空 = 本机自调"></label>
    </div>
    <div class="form" style="margin-top:8px">
      <label>prompt <input id="chat-prompt" size="60" placeholder="按 Enter 发送"></label>
      <button id="chat-send" class="primary">发送</button>
      <button id="chat-clear">清空</button>
    </div>
    <pre id="chat-out"></pre>
    <div id="chat-status" class="small"></div>
  </div>
</section>
<section id="tab-sessions">
  <div class="card"><h3>活跃 session</h3><div id="sessions-list"></div></div>
  <div class="card" id="ws-card" style="display:none">
    <h3 id="ws-title">workspace</h3>
    <div id="ws-path" class="small mono"></div>
    <div id="ws-files"></div>
    <h3 style="margin-top:12px">stdout.log（末 200 行）</h3>
    <pre id="ws-log">…</pre>
  </div>
</section>
<section id="tab-access">
  <div class="card"><h3>访问度</h3>
    <p class="muted">public = 任何 peer 可调；friends = 仅 trust 白名单；private = 不广播自己。</p>
    <div class="form"><span class="muted">当前</span> <span id="access-now" class="pill">…</span></div>
    <div class="form" style="margin-top:8px"><span class="muted">切换到</span>
      <select id="access-level"><option value="public">public</option><option value="friends">friends</option><option value="private">private</option></select>
      <button id="access-set" class="primary">改</button>
    </div>
  </div>
</section>
</main>
<div id="toast"></div>
<script>
'use strict';
// Everything shown here comes from the daemon's own API, and parts of it (cap ids and
// descriptions, peer ids, file names) from remote peers: it is put into the document as text
// only (textContent, text nodes), never as markup.
const $ = (id) => document.getElementById(id);
function el(tag, cls, ...kids) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  for (const k of kids) if (k !== null && k !== undefined) e.append(k instanceof Node ? k : String(k));
  return e;
}
function fill(id, ...nodes) { $(id).replaceChildren(...nodes); }
function note(text) { return el('div', 'muted', text); }
function shortPeer(id) {
  if (!id) return '?';
  const s = String(id);
  return s.length < 24 ? s : s.slice(0, 8) + '…' + s.slice(-6);
}
function cut(s, n) { return s === undefined || s === null ? '' : String(s).slice(0, n); }

// The admin token: typed by the owner, kept in this tab's session storage only.
const TOKEN_KEY = 'zelk-admin-token';
function adminToken() { try { return sessionStorage.getItem(TOKEN_KEY) || ''; } catch (_) { return ''; } }
function withToken(headers) { const t = adminToken(); if (t) headers['X-Zelk-Admin-Token'] = t; return headers; }
function showTokenState() { $('token').value = ''; $('token').placeholder = adminToken() ? '已保存（本标签页）' : '~/.zelk/.admin-token 的内容'; }
$('token-save').onclick = () => {
  const t = $('token').value.trim();
  try { if (t) sessionStorage.setItem(TOKEN_KEY, t); } catch (_) {}
  showTokenState();
  if (t) toast('✓ 令牌已保存（仅本标签页）', true);
};
$('token-clear').onclick = () => { try { sessionStorage.removeItem(TOKEN_KEY); } catch (_) {} showTokenState(); toast('✓ 令牌已清除', true); };

let toastTimer = null;
function toast(msg, ok) {
  const t = $('toast');
  t.textContent = msg;
  t.className = ok ? 'ok' : 'bad';
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.className = ''; }, 2400);
}

async function api(path, opts) {
  const res = await fetch(path, opts);
  const text = await res.text();
  if (!res.ok) throw new Error('HTTP ' + res.status + ': ' + text);
  return JSON.parse(text);
}
function postJson(path, body, admin) {
  const headers = { 'content-type': 'application/json' };
  return api(path, { method: 'POST', headers: admin ? withToken(headers) : headers, body: JSON.stringify(body) });
}

// Overview.
function stat(label, value, sub) {
  return el('div', 'card stat', el('div', 'label', label), el('div', 'value', value), el('div', 'sub', sub || ''));
}
async function refreshOverview() {
  const [info, peers] = await Promise.allSettled([api('/info'), api('/peers')]);
  if (info.status !== 'fulfilled') {
    $('dot').className = 'dot bad';
    $('meta').textContent = 'daemon 不响应';
    return;
  }
  const i = info.value || {};
  const p = peers.status === 'fulfilled' && peers.value ? peers.value : {};
  const ready = i.zelkServiceReady === true;
  const caps = Array.isArray(i.capabilities) ? i.capabilities : [];
  const connected = p.connected || 0;
  const peerList = Array.isArray(p.peers) ? p.peers : [];
  $('dot').className = 'dot ' + (ready ? 'ok' : 'bad');
  $('meta').textContent = shortPeer(i.peerId) + ' · caps ' + caps.length + ' · peers ' + connected;
  fill('stats',
    stat('状态', ready ? '就绪' : '启动中', i.wireProtocolVersion ? 'wire ' + i.wireProtocolVersion : ''),
    stat('能力数', caps.length, caps.slice(0, 3).join(', ')),
    stat('连接节点', connected, peerList.length + ' 在 peer-store'),
    stat('收件箱', i.inboxSize || 0, ''));
  $('id-peer').textContent = i.peerId || '?';
  $('id-agent').textContent = i.agentVersion || '?';
  $('id-wire').textContent = i.wireProtocolVersion || '?';
  const addrs = Array.isArray(i.multiaddrs) ? i.multiaddrs : [];
  $('addrs').textContent = addrs.length ? addrs.join('\n') : '（无 / 启动中）';
}

// Capabilities.
const PRESETS = {
  claude: ['claude -p --output-format=text', 'Anthropic Claude'],
  codex: ['codex exec --skip-git-repo-check --color=never', 'OpenAI Codex CLI'],
  gemini: ['gemini -p', 'Google Gemini CLI'],
  deepseek: ['zelk llm-http --provider deepseek --stream', 'DeepSeek (HTTP shim)'],
  glm: ['zelk llm-http --provider glm --stream', '智谱 GLM (HTTP shim)'],
  kimi: ['zelk llm-http --provider kimi --stream', 'Moonshot Kimi (HTTP shim)'],
  ollama: ['ollama run qwen2.5:7b', 'Ollama 本地'],
};
async function refreshCaps() {
  try {
    const caps = await api('/capabilities');
    const list = Array.isArray(caps) ? caps : [];
    if (!list.length) { fill('caps-list', note('还没注册能力 — 上面表单加一个')); return; }
    fill('caps-list', ...list.map((c) => {
      const del = el('button', null, '删除');
      del.onclick = () => removeCap(c.id);
      return el('div', 'row', el('div', 'id', c.id), el('div', 'desc', cut(c.shortDescription || c.description || '', 80)), el('div', 'actions', del));
    }));
  } catch (e) { fill('caps-list', note('读不到 caps: ' + e.message)); }
}
async function addCap() {
  const preset = $('cap-preset').value;
  const typed = $('cap-cmd').value.trim();
  const id = $('cap-id').value.trim() || preset || 'custom';
  if (!preset && !typed) { toast('选预设或填命令', false); return; }
  const cmd = typed || (PRESETS[preset] ? PRESETS[preset][0] : '');
  const shortDescription = PRESETS[preset] ? PRESETS[preset][1] : 'custom: ' + id;
  if (!cmd) { toast('没命令可用', false); return; }
  try {
    await postJson('/capabilities/register', { id, cmd, mode: 'stdin-text', shortDescription }, true);
    toast('✓ ' + id + ' 已添加', true);
    $('cap-cmd').value = '';
    $('cap-id').value = '';
    refreshCaps();
  } catch (e) { toast('失败: ' + e.message, false); }
}
async function removeCap(id) {
  if (!confirm('删除 cap `' + id + '`？')) return;
  try {
    const res = await fetch('/capabilities/' + encodeURIComponent(id), { method: 'DELETE', headers: withToken({}) });
    if (!res.ok) throw new Error('HTTP ' + res.status);
    toast('✓ 已删除 ' + id, true);
    refreshCaps();
  } catch (e) { toast('失败: ' + e.message, false); }
}
$('cap-add').onclick = addCap;

// Peers.
async function refreshPeers() {
  try {
    const p = await api('/peers');
    const list = p && Array.isArray(p.peers) ? p.peers : [];
    if (!list.length) { fill('peers-list', note('没有已连接节点 — 等 bootstrap 上线或 zelk find 一次')); return; }
    fill('peers-list', ...list.map((id) => el('div', 'row', el('div', 'id', shortPeer(id)), el('div', 'desc small mono', id))));
  } catch (e) { fill('peers-list', note('读不到 peers: ' + e.message)); }
}

// Find.
async function runFind() {
  const q = $('find-q').value.trim();
  if (!q) return;
  fill('find-list', note('搜索中…'));
  try {
    const r = await api('/find?query=' + encodeURIComponent(q) + '&k=5');
    const list = r && Array.isArray(r.results) ? r.results : [];
    if (!list.length) { fill('find-list', note('没找到')); return; }
    fill('find-list', ...list.map((h) => {
      const cap = h.capability || {};
      const sim = Number(h.similarity || 0).toFixed(2);
      return el('div', 'row', el('div', 'id', cut(cap.id || '?', 18)),
        el('div', 'desc', cut(cap.shortDescription, 60), el('div', 'small', 'peer ' + shortPeer(h.peerId) + ' · sim ' + sim)));
    }));
  } catch (e) { fill('find-list', note('失败: ' + e.message)); }
}
$('find-go').onclick = runFind;
$('find-q').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') runFind(); });

// Chat.
let chatAbort = null;
async function refreshChatCaps() {
  const sel = $('chat-cap');
  const prev = sel.value;
  try {
    const caps = await api('/capabilities');
    const list = Array.isArray(caps) ? caps : [];
    if (!list.length) { sel.replaceChildren(new Option('（先去 能力 tab 加一个）', '')); return; }
    sel.replaceChildren(...list.map((c) => new Option(c.id + ' — ' + cut(c.shortDescription, 40), c.id)));
    if (list.some((c) => c.id === prev)) sel.value = prev;
  } catch (e) { $('chat-status').textContent = '读 caps 失败: ' + e.message; }
}
function chatAppend(text) {
  const out = $('chat-out');
  out.append(String(text));
  out.scrollTop = out.scrollHeight;
}
async function sendChat() {
  const cap = $('chat-cap').value;
  if (!cap) { toast('先选个 cap', false); return; }
  const prompt = $('chat-prompt').value.trim();
  if (!prompt) return;
  chatAppend('\n>>> ' + prompt + '\n');
  $('chat-prompt').value = '';
  if (chatAbort) chatAbort.abort();
  const ctl = new AbortController();
  chatAbort = ctl;
  const button = $('chat-send');
  const status = $('chat-status');
  button.disabled = true;
  status.textContent = 'dialing…';
  try {
    let peerId = $('chat-peer').value.trim();
    if (!peerId) {
      try { peerId = (await api('/info')).peerId; }
      catch (e) { status.textContent = '拿不到本机 peerId: ' + e.message; return; }
    }
    const started = performance.now();
    const res = await fetch('/call?stream=1', {
      method: 'POST', signal: ctl.signal,
      headers: { 'content-type': 'application/json', 'accept': 'text/event-stream' },
      body: JSON.stringify({ peerId, capability: cap, input: { text: prompt } }),
    });
    if (!res.ok) throw new Error('HTTP ' + res.status + ': ' + await res.text());
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buf = '';
    let chunks = 0;
    const onFrame = (frame) => {
      let name = 'message';
      let data = '';
      for (const line of frame.split('\n')) {
        if (line.startsWith('event: ')) name = line.slice(7).trim();
        else if (line.startsWith('data: ')) data += line.slice(6);
      }
      if (!data) return;
      let v;
      try { v = JSON.parse(data); } catch (_) { return; }
      if (name === 'progress') status.textContent = (v.stage || '') + '…';
      else if (name === 'chunk') {
        if (chunks === 0) status.textContent = 'streaming (TTFB ' + Math.round(performance.now() - started) + 'ms)';
        chunks++;
        chatAppend(v.text || '');
      } else if (name === 'result') {
        if (!chunks) {
          const r = v.result;
          const text = r && typeof r === 'object' && typeof r.text === 'string' ? r.text : typeof r === 'string' ? r : JSON.stringify(r);
          chatAppend(text);
        }
        chatAppend('\n');
        status.textContent = '✓ 完成 ' + v.latencyMs + 'ms';
      } else if (name === 'error') {
        status.textContent = '✗ ' + v.code + ': ' + v.message;
        chatAppend('\n[error] ' + v.message + '\n');
      }
    };
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buf += decoder.decode(value, { stream: true }).replace(/\r\n/g, '\n');
      let end;
      while ((end = buf.indexOf('\n\n')) >= 0) { onFrame(buf.slice(0, end)); buf = buf.slice(end + 2); }
    }
    buf += decoder.decode();
    if (buf.trim()) onFrame(buf);
  } catch (e) {
    if (!(ctl.signal.aborted && chatAbort !== ctl)) status.textContent = '✗ ' + e.message;
  } finally {
    if (chatAbort === ctl) { chatAbort = null; button.disabled = false; }
  }
}
$('chat-send').onclick = sendChat;
$('chat-prompt').addEventListener('keydown', (ev) => { if (ev.key === 'Enter' && !ev.shiftKey) { ev.preventDefault(); sendChat(); } });
$('chat-clear').onclick = () => { $('chat-out').textContent = ''; $('chat-status').textContent = ''; };

// Sessions.
let openSessionId = null;
async function refreshSessions() {
  try {
    const r = await api('/sessions');
    const list = r && Array.isArray(r.sessions) ? r.sessions : [];
    if (!list.length) {
      fill('sessions-list', note('没有活跃 session — 调一次 cap 就有了'));
      $('ws-card').style.display = 'none';
      openSessionId = null;
      return;
    }
    fill('sessions-list', ...list.map((s) => {
      const age = Math.max(0, Math.floor((Date.now() - Date.parse(s.lastUsedAt)) / 1000)) || 0;
      const row = el('div', 'row click', el('div', 'id', cut(s.sessionId, 12)), el('span', 'pill', s.capabilityId || '?'),
        el('div', 'desc small', 'caller ' + shortPeer(s.clientPeerId) + ' · ' + age + 's ago · history ' + s.historyLen));
      row.onclick = () => openSession(s.sessionId);
      return row;
    }));
    if (openSessionId) openSession(openSessionId);
  } catch (e) { fill('sessions-list', note('读不到 sessions: ' + e.message)); }
}
async function openSession(id) {
  openSessionId = id;
  $('ws-card').style.display = '';
  $('ws-title').textContent = 'workspace — ' + id;
  try {
    const r = await api('/sessions/' + encodeURIComponent(id) + '/files');
    $('ws-path').textContent = r.path || '';
    const files = Array.isArray(r.files) ? r.files : [];
    if (!files.length) fill('ws-files', note('workspace 还是空的'));
    else fill('ws-files', ...files.map((f) => el('div', 'row', el('div', 'desc', (f.isDir ? '📁' : '📄') + ' ' + f.name), el('div', 'small', f.size + ' bytes'))));
    $('ws-log').textContent = typeof r.logPreview === 'string' ? r.logPreview : '(no stdout.log)';
  } catch (e) {
    $('ws-path').textContent = '读不到: ' + e.message;
    fill('ws-files');
    $('ws-log').textContent = '';
  }
}

// Access.
async function refreshAccess() {
  try { const r = await api('/access'); $('access-now').textContent = (r && r.visibility) || '?'; }
  catch (_) { $('access-now').textContent = '?'; }
}
$('access-set').onclick = async () => {
  const level = $('access-level').value;
  try {
    await postJson('/access', { level }, true);
    toast('✓ access → ' + level, true);
    refreshAccess();
  } catch (e) { toast('失败: ' + e.message, false); }
};

// Tabs and the timer.
let activeTab = 'status';
const TAB_REFRESH = { caps: refreshCaps, peers: refreshPeers, sessions: refreshSessions, access: refreshAccess };
function showTab(tab) {
  activeTab = tab;
  for (const b of document.querySelectorAll('#nav button')) b.classList.toggle('active', b.dataset.tab === tab);
  for (const s of document.querySelectorAll('main section')) s.classList.toggle('active', s.id === 'tab-' + tab);
  if (TAB_REFRESH[tab]) TAB_REFRESH[tab]();
  if (tab === 'chat') refreshChatCaps();
}
for (const b of document.querySelectorAll('#nav button')) b.onclick = () => showTab(b.dataset.tab);

showTokenState();
refreshOverview();
refreshCaps();
refreshPeers();
refreshSessions();
refreshAccess();
refreshChatCaps();
setInterval(() => {
  refreshOverview();
  if (TAB_REFRESH[activeTab]) TAB_REFRESH[activeTab]();
}, 3000);
</script>
</body>
</html>
)ZELKUI";
// clang-format on

}  // namespace

// Returns a view of the constant, without a copy; the text has static storage, so the view stays
// valid for the whole run. When editing the page, keep in mind that it is a raw string:
// backslashes reach the browser unchanged, so the script's own escapes such as \n work as written,
// and the closing parenthesis followed by ZELKUI and a quote must not occur inside it. The text
// starts right after the opening parenthesis, which keeps the doctype at the very first byte.
std::string_view page() {
  return kPage;
}

// Ignores the request and answers each one with the same page, copied into a string that the
// response can own. The content type must be given, as the browser has to treat the text as HTML,
// and the charset matters because the labels are Chinese text in UTF-8. Failures of the daemon's
// other routes do not show up here: the page still loads, and its script reports them, for
// instance with a red dot when /info cannot be fetched.
boost::asio::awaitable<http::Response> ui_page(http::Request) {
  co_return http::Response::text(200, std::string(kPage), "text/html; charset=utf-8");
}

// Accepts the path with and without the trailing slash, compared exactly. Both forms can share one
// page because its script requests absolute paths such as /info, which resolve the same way from
// either address; relative ones would differ. The state is not used, so the page can be served
// whatever the node's condition. For other routes the result is an empty handler, which the caller
// must test before calling. ui_page takes the request and returns the awaitable response itself,
// so it converts to a handler without a lambda.
http::Handler handler_for(std::string_view method, std::string_view path, const state::AppState&) {
  if (method == "GET" && (path == "/ui" || path == "/ui/")) return ui_page;
  return {};
}

}  // namespace zelk::cli::api::ui
