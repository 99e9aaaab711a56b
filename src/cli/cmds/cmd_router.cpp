/*
 * Finds the slash commands that fit a free-text request by meaning, and prints the help page. Each
 * command's description and paraphrases are turned into vectors by an embedding server and kept in
 * a JSON file; semantic_match embeds the query and scores it against them. The index is rebuilt
 * when the file does not cover the whole command table, or on the call after a change of model. A
 * command's first name links table, paraphrases and cached entries, so renaming it means changing
 * the paraphrases too.
 */
#include "cli/cmds/cmd_router.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "cli/cmds/slash_commands.h"
#include "codec/codec.h"
#include "core/files.h"
#include "core/paths.h"
#include "discovery/embedding.h"
#include "http/client.h"

namespace zelk::cli::cmds::cmd_router {

using codec::field;

ZELK_DEFINE_STRUCT(CachedEntry, "CachedEntry", field("canonical", &CachedEntry::canonical),
                   field("vectors", &CachedEntry::vectors));
ZELK_DEFINE_STRUCT(CacheFile, "CacheFile",
                   field("model_version", &CacheFile::model_version).write_null().or_default(),
                   field("entries", &CacheFile::entries));

namespace {

using slash_commands::SLASH_COMMANDS;

// Extra texts for one command, embedded next to its description. canonical must equal the
// command's first name in SLASH_COMMANDS, or the texts are not found.
struct Paraphrases {
  std::string_view canonical;
  std::vector<std::string_view> texts;
};

// The fixed paraphrases of nineteen commands, keyed by first name.
const std::vector<Paraphrases>& paraphrases() {
  // Built once and then constant, so pointers into it stay valid. An edited text does not reach an
  // index file that is already complete until that file is rebuilt.
  static const std::vector<Paraphrases> table = {
      {"/publish",
       {"Publish a NEW cap so others can call it.",
        "Make my LLM (claude / codex / ollama / ...) callable by friends.",
        "Share my claude / codex with my friends; let people use my agent.",
        "发布新 agent；新发一个 cap；把自己的 claude 给朋友用；暴露能力."}},
      {"/cap",
       {"List or remove caps I have on this local node.",
        "What's already running here; my hosted caps; remove a local cap.",
        "What agents am I hosting / running on my own node?",
        "看本机的 cap；列我已注册的 agent；删本地 cap；本地 cap 清单.",
        "我自己跑了哪些 agent；本机注册了什么；我在 host 哪些 cap."}},
      {"/soul",
       {"Manage SOUL .md files — agent personas and prompts.",
        "Create / edit / list / remove an agent persona.",
        "管理 SOUL；编辑人设；新建 agent persona；列出人设；删 SOUL."}},
      {"/describe",
       {"Show a cap's input/output schema and full description.",
        "What does this cap do? Inspect cap details.", "看 cap 详情；查 cap 的 schema."}},
      {"/find",
       {"Search the zelk NETWORK for a remote cap matching a need.",
        "Discover what other peers offer; browse remote capabilities.",
        "Target a peerId, scan visible caps, and save the selected cap to contacts.",
        "全网搜索别人的 cap；找远程 agent；查谁能做这件事.",
        "按 peerId 定向扫描 cap；把 peer/cap 加入通讯录；更新联系人能力."}},
      {"/peer",
       {"List connected peers; show who this node is talking to.",
        "Browse the live peer set; show network neighbors.",
        "看连上的 peer；列出邻居节点；当前连了谁."}},
      {"/chat",
       {"Enter interactive chat mode with one or more caps; start a conversation.",
        "Open the cap roster and chat with agents.",
        "进入聊天界面；跟 agent 聊天；开始聊天；启动对话."}},
      {"/approvals",
       {"List pending approvals; approve or deny a queued call.",
        "Human-in-the-loop gate; what's waiting for me to approve.",
        "待审批的任务；审批一个调用；批准；拒绝."}},
      {"/me",
       {"Show my owner identity, peerId, multiaddr, ownerId.",
        "What is my peer id? Who am I on the zelk network?",
        "我是谁；我的身份是什么；我的 peerId 是多少；查看自己的 ownerId."}},
      {"/trust",
       {"Manage trusted owner whitelist — who is allowed to call my caps.",
        "Add a friend to the whitelist; trust a peer; allow another owner.",
        "加信任的朋友；管理白名单；允许某人调用；信任 peer."}},
      {"/backup",
       {"Backup or restore: identity (BIP-39 mnemonic) or full ~/.zelk/ encrypted.",
        "Save / restore wallet and state; export keys for safe-keeping.",
        "备份；恢复钱包；导出助记词；保存钱包."}},
      {"/access",
       {"Change node visibility: public / friends-only / private.",
        "Set who can discover or call my caps; visibility / privacy mode.",
        "改本机访问度；设为私有；公开；只朋友可见；隐私模式.",
        "make my node private; hide from strangers; restrict to friends."}},
      {"/log",
       {"Read recent history: cap calls, sessions, approvals, reputation, raw daemon logs.",
        "Show recent activity / audit log / what happened lately.",
        "看日志；查最近调用历史；audit；记录；活动历史."}},
      {"/help",
       {"Print the zelk command cheatsheet — every verb with one-line usage.",
        "I forgot what commands exist; print the help menu.",
        "命令清单；忘了有什么命令；列出所有 zelk verb；帮助页面；help 菜单."}},
      {"/status",
       {"Print a one-line health summary: pid, peerId, cap count.",
        "Is zelk running? Is the daemon alive / up? Health check.",
        "Yes/no answer — is the node currently up.",
        "状态行；在跑吗；活着吗；运行情况；health check；是否健康.",
        "zelk 在跑吗；daemon 还活着吗；daemon 在不在；节点起来了吗."}},
      {"/doctor",
       {"Multi-stage self-test: walks embed, peers, circuit, find — prints what's broken.",
        "Troubleshoot connection or setup problems. Why doesn't this work? Diagnose.",
        "一键体检；一键诊断；自检 zelk；为啥连不上；端到端排查；排查故障.",
        "体检；自检；诊断；为啥连不上；为啥不工作；端到端测试；排查故障."}},
      {"/install-skill",
       {"Install a zelk SKILL.md into claude / codex so the host LLM learns to use the zelk "
        "network during chat.",
        "Wire zelk into the host LLM as a skill; teach claude about zelk.",
        "给 claude / codex 装 zelk skill；让 LLM 学会调网络；让 claude 学会使用 zelk."}},
      {"/update",
       {"Check npm for a newer zelk version and install it.",
        "Upgrade zelk to the latest release; update to latest version.",
        "升级 zelk；更新版本；安装最新版；upgrade."}},
      {"/stop",
       {"Stop the zelk daemon.", "Kill zelk. Shut it down.",
        "停掉 zelk；停 daemon；关掉 zelk；杀掉 zelk."}},
  };
  return table;
}

// Null for a command without paraphrases, which is then indexed by its names and description
// alone.
const std::vector<std::string_view>* paraphrases_of(std::string_view canonical) {
  for (const Paraphrases& p : paraphrases())
    if (p.canonical == canonical) return &p.texts;
  return nullptr;
}

// Null for a name the table lacks, as an older index file may hold; semantic_match skips such an
// entry.
const slash_commands::SlashCommand* table_entry(std::string_view canonical) {
  for (const auto& c : SLASH_COMMANDS)
    if (c.names.front() == canonical) return &c;
  return nullptr;
}

// Keeps an absent version apart from an empty one in the drift message: None against Some("").
std::string debug_optional(const std::optional<std::string>& v) {
  if (!v) return "None";
  return "Some(\"" + *v + "\")";
}

constexpr auto kRouterTimeout = std::chrono::seconds(8);

Result<http::Client> make_client() {
  http::ClientOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRouterTimeout);
  return http::Client::create(options);
}

// One attempt: POST the body, a 2xx answer whose body holds a non-empty "vector".
Result<Embedding> embed_once(const http::Client& client, const std::string& body) {
  // Blocks the calling thread, so rebuild_index has at most as many requests in flight as it has
  // workers.
  auto reply = client.post_blocking(embed_url(), body, "application/json");
  if (!reply) return std::move(reply).error();
  if (reply->status < 200 || reply->status > 299)
    return Error("/embed HTTP " + std::to_string(reply->status) + " " +
                 std::string(http::reason_phrase(reply->status)));
  // Parsed without exceptions: bad JSON comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(reply->body, nullptr, false);
  if (j.is_discarded()) return Error("embedder reply is not JSON", Errc::invalid_data);
  auto e = discovery::embedding::parse_embedding_reply(reply->body);
  if (!e) return Error("embedder returned empty vector", Errc::invalid_data);
  Embedding out{std::move(e->vector), std::nullopt};
  // Optional in the reply: an absent or non-string modelVersion leaves model_version empty and is
  // no error.
  if (auto it = j.find("modelVersion"); it != j.end() && it->is_string())
    out.model_version = it->get<std::string>();
  return out;
}

// Makes up to three attempts whatever the error, pausing 200 ms and then 400 ms, and returns the
// last error. as_query marks the text as a query; the index texts are sent without that member.
Result<Embedding> embed_with(const http::Client& client, std::string_view text, bool as_query) {
  nlohmann::json body = {{"text", std::string(text)}};
  if (as_query) body["type"] = "query";
  std::string payload = body.dump();
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
    auto r = embed_once(client, payload);
    if (r) return r;
    last = std::move(r).error();
  }
  return last;
}

// Compares names only: each table command needs an entry, and extra entries do no harm.
// rebuild_index leaves out a command whose texts all failed, so a file with such a gap counts as
// incomplete and the next load tries again.
bool index_complete(const CacheFile& file) {
  std::set<std::string_view> names;
  for (const CachedEntry& e : file.entries) names.insert(e.canonical);
  for (const auto& c : SLASH_COMMANDS)
    if (!names.count(c.names.front())) return false;
  return true;
}

// Embeds the whole catalogue, groups the vectors by command, writes the file and returns the
// index. A text that fails is skipped with a line on stderr; a failed client, probe or file write
// fails the build.
Result<CacheFile> rebuild_index() {
  auto client = make_client();
  if (!client) return std::move(client).error();
  // Sent ahead of the rest: it ends the build early when the server gives no usable answer, and
  // supplies the model_version that semantic_match later compares with that of a query.
  auto probe = embed_with(*client, "zelk", true);
  if (!probe) return std::move(probe).error();

  // Filled before the threads start and only read by them, so it needs no lock.
  std::vector<CatalogueItem> items;
  auto catalogue = intent_catalogue();
  while (auto item = catalogue.next()) items.push_back(std::move(*item));

  // Up to eight requests in flight; results collected in order of completion.
  std::mutex mu;
  // next and done are shared by the workers and touched under mu until the threads are joined.
  std::size_t next = 0;
  std::vector<std::pair<std::string_view, std::vector<float>>> done;
  auto worker = [&] {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard lock(mu);
        if (next == items.size()) return;
        // Each index is handed out once. The lock is let go before the request, or the workers
        // would run one after another.
        i = next++;
      }
      auto r = embed_with(*client, items[i].text, false);
      // Covers both the push to done and the line on stderr.
      std::lock_guard lock(mu);
      if (r) {
        done.emplace_back(items[i].canonical, std::move(r->vector));
      } else {
        std::fprintf(stderr, "[router] %s paraphrase #%zu embed failed (skipping): %s\n",
                     std::string(items[i].canonical).c_str(), items[i].index + 1,
                     r.error().message().c_str());
      }
    }
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) workers.emplace_back(worker);
  for (auto& t : workers) t.join();

  CacheFile file;
  file.model_version = probe->model_version;
  // Entries follow the table. The vectors of one command stay in order of completion, which does
  // not matter because semantic_match takes the maximum over them.
  for (const auto& c : SLASH_COMMANDS) {
    CachedEntry entry{std::string(c.names.front()), {}};
    for (auto& [name, vec] : done)
      if (name == c.names.front()) entry.vectors.push_back(std::move(vec));
    if (!entry.vectors.empty()) file.entries.push_back(std::move(entry));
  }

  std::filesystem::path path = index_path();
  std::error_code ec;
  // The error code is not looked at here: without the directory the open fails, and the test after
  // close reports it.
  std::filesystem::create_directories(path.parent_path(), ec);
  std::string text = codec::to_json_pretty(file);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // Tested after close, so that a failed open, write or flush is caught alike.
  if (!out) return Error("write " + path.string() + ": " + std::strerror(errno));
  return file;
}

}  // namespace

// Yields one text per call; entry_ is the command and phrasing_ the next text of it. Text 0 joins
// names and description, text n is paraphrase n - 1. "/publish" with its four paraphrases gives
// indexes 0 to 4; then phrasing_ is 5, 5 - 1 is not below 4, and the walk moves to the next
// command.
std::optional<CatalogueItem> IntentCatalogue::next() {
  while (entry_ < SLASH_COMMANDS.size()) {
    const auto& c = SLASH_COMMANDS[entry_];
    std::string_view canonical = c.names.front();
    if (phrasing_ == 0) {
      std::string names;
      for (std::string_view n : c.names) names += (names.empty() ? "" : " / ") + std::string(n);
      ++phrasing_;
      return CatalogueItem{canonical, 0, names + " — " + std::string(c.description)};
    }
    const auto* extra = paraphrases_of(canonical);
    // phrasing_ is at least 1 here, so the subtraction cannot wrap.
    if (extra && phrasing_ - 1 < extra->size()) {
      std::size_t i = phrasing_++;
      return CatalogueItem{canonical, i, std::string((*extra)[i - 1])};
    }
    ++entry_;
    phrasing_ = 0;
  }
  return std::nullopt;
}

// ZELK_SERVER_URL goes before ZELK_EMBED_URL, and the built-in base serves when neither is set.
// The environment is read at each call, so a change acts on the next request.
std::string embed_url() {
  std::string base;
  if (const char* v = std::getenv("ZELK_SERVER_URL"))
    base = v;
  else if (const char* v2 = std::getenv("ZELK_EMBED_URL"))
    base = v2;
  else
    base = discovery::embedding::kDefaultEmbedBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Slashes at the end of the base are gone by now, so exactly one stands before "embed".
  return base + "/embed";
}

std::filesystem::path index_path() {
  return core::zelk_home() / "cmd_index.json";
}

// The dot product runs over the shared length, the norms over each full length. {3, 4} with {3, 4}
// gives 25 / (5 * 5) = 1; with {3} it gives 9 / (5 * 3) = 0.6, so surplus components pull the
// score toward 0 and are not read past the shorter end.
float cosine(const std::vector<float>& q, const std::vector<float>& v) {
  float dot = 0, nq = 0, nv = 0;
  std::size_t n = std::min(q.size(), v.size());
  for (std::size_t i = 0; i < n; ++i) dot += q[i] * v[i];
  for (float x : q) nq += x * x;
  for (float x : v) nv += x * x;
  // An empty or all-zero vector has no direction; returning 0 avoids a division by zero.
  if (nq == 0.0f || nv == 0.0f) return 0.0f;
  return dot / (std::sqrt(nq) * std::sqrt(nv));
}

// Makes a client for this one text, whereas rebuild_index shares a single client among all its
// requests.
Result<Embedding> embed_with_retry(std::string_view text, bool as_query) {
  auto client = make_client();
  if (!client) return std::move(client).error();
  return embed_with(*client, text, as_query);
}

Result<CacheFile> load_or_build_index() {
  // A missing, unreadable or incomplete file is no error but leads to a rebuild, which sends at
  // least one request per catalogue text.
  if (auto text = zelk::read_file(index_path())) {
    if (auto file = codec::from_json<CacheFile>(*text); file && index_complete(*file))
      return std::move(*file);
  }
  return rebuild_index();
}

// Scores each command by its best vector rather than an average, so one close paraphrase is
// enough. Returns at most k commands scoring at least the threshold, 0.4 by default, best first.
// An empty list is a normal answer; an error means that the index or the query's vector could not
// be had.
Result<std::vector<CommandMatch>> semantic_match(std::string_view query, std::size_t k,
                                                 std::optional<float> threshold,
                                                 std::uint8_t mode) {
  float min_score = threshold.value_or(0.4f);
  auto cache = load_or_build_index();
  if (!cache) return std::move(cache).error();
  auto q = embed_with_retry(query, true);
  if (!q) return std::move(q).error();
  // Two absent versions count as equal. On a difference the file is removed so that the next call
  // builds a new one, while this call goes on with the entries it has loaded.
  if (cache->model_version != q->model_version) {
    std::fprintf(stderr,
                 "[router] model drift detected (cache=%s → server=%s); cache will rebuild on "
                 "next call\n",
                 debug_optional(cache->model_version).c_str(),
                 debug_optional(q->model_version).c_str());
    std::error_code ec;
    std::filesystem::remove(index_path(), ec);
  }
  std::vector<CommandMatch> out;
  for (const CachedEntry& e : cache->entries) {
    const auto* entry = table_entry(e.canonical);
    if (!entry) continue;
    auto entry_mode = static_cast<std::uint8_t>(entry->mode);
    // An entry of mode 2 passes whatever mode is asked for; the others have to match it exactly.
    if (entry_mode != 2 && entry_mode != mode) continue;
    // Starting at 0 makes negative cosines count as 0. Cosines of 0.35, 0.62 and -0.1 give 0.62,
    // which passes the default threshold.
    float score = 0;
    for (const auto& v : e.vectors) {
      float c = cosine(q->vector, v);
      if (c > score) score = c;
    }
    if (score >= min_score) out.push_back({e.canonical, entry->description, score, entry_mode});
  }
  // Stable, so equal scores keep the order of the index. The cut to k must come after it, or
  // better matches could be lost.
  std::stable_sort(out.begin(), out.end(),
                   [](const CommandMatch& a, const CommandMatch& b) { return a.score > b.score; });
  if (out.size() > k) out.resize(k);
  return out;
}

// Collects the page in one string and writes it at once: categories in the order of
// HELP_CATEGORIES, the commands of each sorted by name, then examples unless the mode is
// kModeLine.
void print_help(std::uint8_t mode) {
  using namespace slash_commands;
  // The caller's numbers must agree with the values of SlashMode, as the cast does not translate
  // them.
  const SlashMode requested = static_cast<SlashMode>(mode);
  std::string out = "\n";
  for (std::string_view category : HELP_CATEGORIES) {
    std::vector<std::tuple<std::string, std::string_view, std::string_view>> items;
    auto it = next_command_in_category(category, requested);
    while (auto item = it.next()) items.push_back(*item);
    if (items.empty()) continue;
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    out += "\x1b[1m" + std::string(category) + "\x1b[0m\n";
    for (const auto& [name, usage, description] : items) {
      std::string label = name + std::string(usage);
      // Padded to 32 characters (code points, not display columns).
      std::size_t chars = 0;
      // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "é" is one
      // character. A label of 10 characters gets 22 blanks; one of 32 or more gets just the single
      // blank added below.
      for (unsigned char c : label)
        if ((c & 0xC0) != 0x80) ++chars;
      if (chars < 32) label.append(32 - chars, ' ');
      out += "  " + label + " \x1b[2m" + std::string(description) + "\x1b[0m\n";
    }
    out += "\n";
  }
  if (mode != kModeLine) {
    // The commands carry their own padding, so a new line must be padded by hand to keep the texts
    // aligned.
    static const std::pair<const char*, const char*> examples[] = {
        {"  /publish agent claude              ", "发布本机 LLM cap"},
        {"  /find rust code reviewer           ", "找远端能力；输入编号激活"},
        {"  /files dry-run .                   ", "预览将发送的工作区文件"},
        {"  /files init-ignore . --force       ", "生成保守 .zelkignore 模板"},
        {"  /files on .                        ", "开启 workspace；之后每轮自动刷新快照"},
        {"  /workspace off                     ", "关闭 workspace 文件同步"},
        {"  /attach README.md                  ", "把单个文件附到下一条消息"},
        {"  /diff <patchId>                    ", "查看 workspace patch review diff"},
        {"  /diff apply <patchId> .            ", "校验后应用 patch 到指定目录"},
        {"  /task watch <id>                   ", "跟踪异步任务输出"},
        {"  /approvals                         ", "查看待审批请求"},
        {"  /log audit --task-id <id>          ", "聚合任务审计日志"},
    };
    out += "\x1b[1m常用例子\x1b[0m\n";
    for (const auto& [lead, text] : examples)
      out += std::string(lead) + "\x1b[2m" + text + "\x1b[0m\n";
    out += "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zelk::cli::cmds::cmd_router
