/*
 * Turns requests on the workflow routes into files under the state directory and calls to the
 * workflow engine and compiler. handler_for picks a coroutine for a route, and the routes that
 * take input check it before they touch a file or start work. Definitions pass between requests as
 * YAML files: save writes one, list_saved reads them back, and run_workflow loads one by name. A
 * run is handed the directory from which get_run later serves JSON by run id. Running and
 * compiling both receive the daemon's own loopback address and admin token.
 */
#include "cli/api/workflow.h"

#include "codec/codec.h"

namespace zelk::cli::api::workflow {

using codec::field;

ZELK_DEFINE_STRUCT(WfRunReq, "WfRunReq", field("spec", &WfRunReq::spec),
                   field("name", &WfRunReq::name), field("inputs", &WfRunReq::inputs).or_default());

ZELK_DEFINE_STRUCT(WfCompileReq, "WfCompileReq", field("nl", &WfCompileReq::nl),
                   field("compilerCapId", &WfCompileReq::compiler_cap_id).also("compiler_cap_id"));

ZELK_DEFINE_STRUCT(CompileResp, "CompileResp", field("spec", &CompileResp::spec));

Result<WorkflowDef> decode_compile_response(std::string_view body) {
  auto reply = codec::from_json<CompileResp>(body);
  if (!reply) return std::move(reply).error().context("decode compile response");
  return std::move(reply->spec);
}

}  // namespace zelk::cli::api::workflow

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <system_error>

#include "agent/delegate.h"
#include "cli/api/state.h"
#include "core/files.h"
#include "core/paths.h"
#include "http/json_body.h"
#include "identity/zelk_dir.h"
#include "workflow/compiler.h"
#include "workflow/engine.h"

namespace zelk::cli::api::workflow {

namespace asio = boost::asio;
using http::Response;

std::filesystem::path runs_dir() {
  return identity::zelk_dir() / "workflows" / "runs";
}

std::filesystem::path saved_dir() {
  return identity::zelk_dir() / "workflows" / "saved";
}

namespace {

Response text(int status, std::string body) {
  return Response::text(status, std::move(body));
}

// Writers of saved definitions take turns on workflows/saved.lock.
class SavedLock {
 public:
  SavedLock() {
    // The lock file sits beside the saved directory, not in it, so creating that directory first
    // also guarantees this one's parent.
    const auto path = saved_dir().parent_path() / "saved.lock";
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would hold
    // the lock after this object is gone.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  // Closing the descriptor also releases the flock, so no separate unlock is needed.
  ~SavedLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, and the first close would end the lock early.
  SavedLock(const SavedLock&) = delete;
  SavedLock& operator=(const SavedLock&) = delete;

 private:
  int fd_ = -1;
};

// Answers 200 even when the directory can't be opened, for example before the first save: the list
// is then empty. Entries keep the order of directory iteration, which is unspecified.
asio::awaitable<Response> list_saved(http::Request) {
  nlohmann::json entries = nlohmann::json::array();
  std::error_code ec;
  std::filesystem::directory_iterator it(saved_dir(), ec);
  if (!ec)
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const auto& path = it->path();
      const std::string name = path.filename().string();
      const auto dot = name.rfind('.');
      // Only the text after the last dot counts: "a.b.yaml" is listed, ".yaml" is not (its dot is
      // at 0), and save's temporary "a.yaml.tmp" is passed over because its ending is "tmp".
      if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "yaml") continue;
      auto text = read_file(path);
      if (!text) continue;
      auto def = workflow_types::spec::from_yaml_str(*text);
      // A file that can't be read or parsed is left out, so one bad definition doesn't fail the
      // whole list.
      if (!def) continue;
      nlohmann::json e = nlohmann::json::object();
      e["description"] = def->description;
      // This name comes from inside the definition, while save and run_workflow go by the file
      // name; the path below shows the latter.
      e["name"] = def->name;
      e["nodeCount"] = def->nodes.size();
      e["path"] = path.string();
      entries.push_back(std::move(e));
    }
  co_return Response::json(200, nlohmann::json{{"workflows", std::move(entries)}}.dump());
}

asio::awaitable<Response> save(http::Request req) {
  auto body = http::json_body<nlohmann::json>(req);
  if (!body) co_return std::move(body.refusal());
  const nlohmann::json& v = *body;
  // The order matters: indexing a const JSON object with an absent key is undefined, so contains
  // has to come before each lookup.
  if (!v.is_object() || !v.contains("name") || !v["name"].is_string() ||
      v["name"].get<std::string>().empty())
    co_return text(400, "missing name");
  const std::string name = v["name"].get<std::string>();
  if (!v.contains("spec")) co_return text(400, "missing spec");
  // The name becomes part of a path below, so it must pass this check before any file is touched.
  if (!core::is_plain_name(name)) co_return text(400, "invalid name: " + name);
  // Decoding to the typed definition and writing that back as YAML means a spec that doesn't
  // decode is refused with 400 and never reaches the disk.
  auto def = codec::from_value<WorkflowDef>(v["spec"]);
  if (!def) co_return text(400, "spec parse: " + def.error().message());
  auto yaml = workflow_types::spec::to_yaml_string(*def);
  if (!yaml) co_return text(500, "write: " + yaml.error().message());
  std::error_code ec;
  std::filesystem::create_directories(saved_dir(), ec);
  if (ec) co_return text(500, "mkdir: " + ec.message());
  const auto path = saved_dir() / (name + ".yaml");
  {
    // The temporary name is fixed per definition, so two saves of "a" would share "a.yaml.tmp"
    // without the lock. The block has no co_await, so the lock is never held across a suspension,
    // and it ends before the reply is built.
    SavedLock lock;
    auto tmp = path;
    tmp += ".tmp";
    if (auto w = write_file_atomic(path, *yaml, FileMode::normal, tmp); !w)
      co_return text(500, "write: " + w.error().message());
  }
  nlohmann::json reply = nlohmann::json::object();
  reply["name"] = name;
  reply["ok"] = true;
  reply["path"] = path.string();
  co_return Response::json(200, reply.dump());
}

asio::awaitable<Response> get_run(http::Request req) {
  const std::string id(req.param("id").value_or(""));
  if (!core::is_plain_name(id)) co_return text(400, "invalid run id: " + id);
  auto file = read_file(runs_dir() / (id + ".json"));
  if (!file) co_return text(404, "no run " + id);
  // With exceptions off, a malformed file gives a discarded value instead of throwing.
  nlohmann::json v = nlohmann::json::parse(*file, nullptr, false);
  if (v.is_discarded()) {
    try {
      // The discarded value carries no reason, so the same text is parsed again with exceptions on
      // to obtain the message for the 500.
      const nlohmann::json reparsed = nlohmann::json::parse(*file);  // throws its message
    } catch (const std::exception& e) {
      co_return text(500, std::string("parse: ") + e.what());
    }
  }
  co_return Response::json(200, v.dump());
}

// The delegator is taken by value so that the coroutine's frame shares ownership for as long as
// the run is suspended.
asio::awaitable<Response> run_route(std::shared_ptr<agent::delegate::Delegator> delegator,
                                    http::Request req) {
  auto body = http::json_body<WfRunReq>(req);
  if (!body) co_return std::move(body.refusal());
  WfRunReq request = std::move(*body);
  Response r = co_await run_workflow(std::move(delegator), std::move(request));
  co_return r;
}

asio::awaitable<Response> compile_route(state::AppState state, http::Request req) {
  auto body = http::json_body<WfCompileReq>(req);
  if (!body) co_return std::move(body.refusal());
  auto made = http::Client::create({.timeout = std::chrono::seconds(180)});
  // Without a local node the peer id is an empty string, and an empty admin token is passed as no
  // token at all.
  zelk::workflow::compiler::CompileSettings settings{
      zelk::workflow::compiler::choose_cap(body->compiler_cap_id),
      state.node ? state.node->local_peer_id().to_string() : std::string(),
      "http://127.0.0.1:" + std::to_string(state::local_api_port()),
      state.admin_token.empty() ? std::nullopt : std::optional<std::string>(state.admin_token),
      made ? *made : http::Client()};
  std::string nl = body->nl;
  auto compiled = co_await zelk::workflow::compiler::compile(std::move(nl), std::move(settings));
  if (!compiled) co_return text(502, "compile: " + compiled.error().message());
  // The definition is already JSON text here, so it is spliced into the wrapper object without
  // being parsed again.
  co_return Response::json(200, "{\"spec\":" + codec::to_json(*compiled) + "}");
}

}  // namespace

asio::awaitable<Response> run_workflow(std::shared_ptr<agent::delegate::Delegator> delegator,
                                       WfRunReq body) {
  WorkflowDef def;
  // A spec wins when both are given, and the name is then not looked at. With only the name
  // "nightly", the definition is read from "nightly.yaml" in the saved directory; every failure of
  // that load is a 404.
  if (body.spec) {
    def = std::move(*body.spec);
  } else if (body.name) {
    const std::string& name = *body.name;
    if (!core::is_plain_name(name)) co_return text(404, "load " + name + ": not a plain name");
    auto file = read_file(saved_dir() / (name + ".yaml"));
    if (!file) co_return text(404, "load " + name + ": " + file.error().message());
    auto parsed = workflow_types::spec::from_yaml_str(*file);
    if (!parsed) co_return text(404, "load " + name + ": " + parsed.error().message());
    def = std::move(*parsed);
  } else {
    co_return text(400, "need spec or name");
  }
  zelk::workflow::engine::RunOptions options{runs_dir(), std::move(delegator)};
  zelk::workflow::engine::Inputs inputs(body.inputs.begin(), body.inputs.end());
  // The options and the definition are locals of this coroutine, so they stay alive in its frame
  // until the run finishes.
  auto ran = co_await zelk::workflow::engine::run(options, def, std::move(inputs));
  if (auto* e = std::get_if<zelk::workflow::engine::WorkflowError>(&ran))
    co_return text(500, e->display());
  const auto& snap = std::get<zelk::workflow::engine::RunSnapshot>(ran);
  nlohmann::json reply = nlohmann::json::object();
  reply["runId"] = snap.run_id;
  reply["snapshot"] = codec::to_value(snap);
  co_return Response::json(200, reply.dump());
}

std::shared_ptr<agent::delegate::Delegator> daemon_delegator(const state::AppState& state) {
  std::optional<std::string> token;
  if (!state.admin_token.empty()) token = state.admin_token;
  return agent::delegate::make_daemon_delegate(
      "http://127.0.0.1:" + std::to_string(state::local_api_port()), std::move(token));
}

http::Handler handler_for(std::string_view method, std::string_view path,
                          const state::AppState& state) {
  if (method == "GET" && path == "/workflow/list") return list_saved;
  if (method == "POST" && path == "/workflow/save") return save;
  if (method == "GET" && path == "/workflow/run/{id}") return get_run;
  if (method == "POST" && path == "/workflow/run") {
    // Made once, when the handler is requested, and shared by every run through it; the port and
    // token are those of that moment.
    auto delegator = daemon_delegator(state);
    return [delegator](http::Request req) { return run_route(delegator, std::move(req)); };
  }
  if (method == "POST" && path == "/workflow/compile")
    return [state](http::Request req) { return compile_route(state, std::move(req)); };
  return {};
}

}  // namespace zelk::cli::api::workflow
