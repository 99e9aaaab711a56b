/*
 * Routes requests to handlers and builds the special answers they use: event streams, WebSocket
 * upgrades and CORS. Registration stores each pattern as an entry and indexes its segments in a
 * tree; handling a request walks that tree, picks the method, decodes the parameters and calls the
 * handler. Layers are wrapped around the handlers already stored, so the order of calls matters: a
 * layer covers the routes, 405 answers and fallback present when it is added, and the layer added
 * last runs first.
 */
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "http/server.h"

namespace zelk::http {

namespace {

// Ends the process, so callers need no error path after it. The explicit lengths are needed
// because a string_view need not end in a null character.
[[noreturn]] void route_error(std::string_view pattern, std::string_view what) {
  std::fprintf(stderr, "http router: %.*s: %.*s\n", static_cast<int>(pattern.size()),
               pattern.data(), static_cast<int>(what.size()), what.data());
  std::abort();
}

// The segments of a path, as "/a/b" -> {"a", "b"}; "/ui/" -> {"ui", ""}; "/" -> {""}: held
// in place for paths of up to eight segments (every route of the program), so that matching a
// request allocates nothing.
class PathSegments {
 public:
  // The path must begin with "/", as the first character is dropped unchecked. The segments are
  // views, so the text behind the path must outlive this object and stay unchanged.
  explicit PathSegments(std::string_view path) {
    path.remove_prefix(1);
    while (true) {
      const auto slash = path.find('/');
      push(path.substr(0, slash));
      if (slash == std::string_view::npos) break;
      path.remove_prefix(slash + 1);
    }
  }
  std::size_t size() const { return size_; }
  std::string_view operator[](std::size_t i) const {
    return i < kInPlace ? in_place_[i] : more_[i - kInPlace];
  }

 private:
  static constexpr std::size_t kInPlace = 8;
  void push(std::string_view seg) {
    if (size_ < kInPlace)
      in_place_[size_] = seg;
    else
      more_.push_back(seg);
    ++size_;
  }
  std::string_view in_place_[kInPlace];
  std::vector<std::string_view> more_;
  std::size_t size_ = 0;
};

bool is_param_segment(std::string_view seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

bool valid_method(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

Response method_not_allowed(const std::string& allow) {
  Response res(405);
  res.headers.set("Allow", allow);
  return res;
}

boost::asio::awaitable<Response> answer_not_found(Request) {
  co_return Response(404);
}

// Sharing ownership of the text keeps it alive in the coroutine's frame until the answer is
// produced.
boost::asio::awaitable<Response> answer_not_allowed(std::shared_ptr<const std::string> allow,
                                                    Request) {
  co_return method_not_allowed(*allow);
}

boost::asio::awaitable<Response> answer_bad_param(std::string name, std::string value) {
  co_return Response::text(
      400, "Invalid URL: Cannot parse `" + name + "` with value `" + value + "` to a `String`");
}

}  // namespace

// Lets a plain function return a finished response where an awaitable is expected. The response is
// taken by value because the body runs only when awaited, after the caller's own variables may be
// gone.
boost::asio::awaitable<Response> answer_now(Response res) {
  co_return res;
}

Handler wrap(Handler handler, Middleware middleware) {
  // The middleware gets a `next` that shares the rest of the chain instead of a copy of it: a
  // copy would copy every handler and middleware behind this one (and what their functions
  // hold) on every request.
  // Both take the request as the std::function holding them passes it on, by reference to its
  // own copy: a parameter by value would move it once more at each step of the chain.
  auto inner = std::make_shared<const Handler>(std::move(handler));
  return [inner = std::move(inner), mw = std::move(middleware)](Request&& req) {
    return mw(std::move(req), [inner](Request&& r) { return (*inner)(std::move(r)); });
  };
}

Handler wrap(Handler handler, Guard guard) {
  return [inner = std::move(handler), guard = std::move(guard)](Request&& req) {
    // An answer from the guard ends the request here: the inner handler is not called. Without
    // one, the request goes on to it.
    if (auto answer = guard(req)) return answer_now(std::move(*answer));
    return inner(std::move(req));
  };
}

Handler wrap(Handler handler, Rewrite rewrite) {
  // The rest of the chain is called here and its answer awaited inside the rewrite: no `next`
  // to build and no move of the request into a coroutine of the layer's own.
  return [inner = std::move(handler), rewrite = std::move(rewrite)](Request&& req) {
    // This call already runs the parts of the chain that are plain functions, such as a guard;
    // coroutine bodies start only once the answer is awaited.
    auto answering = inner(std::move(req));
    return rewrite(std::move(answering));
  };
}

Handler wrap(Handler handler, std::vector<Middleware> middleware) {
  // Wrapping from the back makes the first middleware the outermost: for {A, B} a request passes
  // A, then B, then the handler.
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it)
    handler = wrap(std::move(handler), std::move(*it));
  return handler;
}

// Entries hold the routes and nodes form the tree over their segments. Both refer to each other by
// index, not by pointer, because the vectors may reallocate as routes are added.
struct Router::Impl {
  struct Entry {
    std::string pattern;                // as first registered
    std::vector<std::string> segments;  // parameters written "{name}"
    std::vector<std::pair<std::string, Handler>> methods;
    // Shared with the function in not_allowed, which may sit under several layers by then; a later
    // method changes the text in place and the 405 answer sees it.
    std::shared_ptr<std::string> allow = std::make_shared<std::string>();
    Handler not_allowed;
  };
  struct Node {
    std::map<std::string, std::size_t, std::less<>> literal;  // segment -> node index
    // Zero can mean none because node 0 is the root, which is nobody's child.
    std::size_t param = 0;                                    // node index, 0 = none
    std::ptrdiff_t entry = -1;
  };

  std::vector<Entry> entries;
  Handler fallback = answer_not_found;
  std::vector<Node> nodes{Node{}};

  // Two patterns that differ only in parameter names have the same shape: "/a/{id}" and
  // "/a/{name}" both give "/a/{}". No literal can collide with that, since parse_pattern refuses
  // braces in literals.
  static std::string shape(const std::vector<std::string>& segs) {
    std::string s;
    for (const auto& seg : segs) s += "/" + (is_param_segment(seg) ? std::string("{}") : seg);
    return s;
  }

  static std::vector<std::string> parse_pattern(std::string_view pattern) {
    if (pattern.empty() || pattern.front() != '/') route_error(pattern, "must begin with \"/\"");
    std::vector<std::string> segs;
    const PathSegments parts(pattern);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto seg = parts[i];
      // Only the last segment may be empty, which allows "/" and a trailing slash; "/a//b" is
      // refused.
      if (seg.empty() && i + 1 != parts.size()) route_error(pattern, "empty segment");
      if (is_param_segment(seg)) {
        const auto name = seg.substr(1, seg.size() - 2);
        for (char c : name)
          if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
            route_error(pattern, "malformed parameter");
      } else if (seg.find_first_of("{}") != std::string_view::npos) {
        route_error(pattern, "malformed parameter");
      }
      segs.emplace_back(seg);
    }
    return segs;
  }

  // Must run after every change to the methods. GET also answers HEAD, so GET and POST give
  // "GET,HEAD,POST"; a HEAD handler of its own is listed once, in its own place.
  void update_allow(Entry& e) {
    std::string allow;
    bool has_head = false;
    for (const auto& [m, h] : e.methods) has_head = has_head || m == "HEAD";
    for (const auto& [m, h] : e.methods) {
      if (!allow.empty()) allow += ",";
      allow += m;
      if (m == "GET" && !has_head) allow += ",HEAD";
    }
    *e.allow = allow;
  }

  // A pattern of a known shape reuses the first entry, so parameters keep the names of the pattern
  // registered first. The reference is valid only until another entry is added.
  Entry& entry_for(std::string_view pattern) {
    auto segs = parse_pattern(pattern);
    const auto key = shape(segs);
    for (auto& e : entries)
      if (shape(e.segments) == key) return e;
    Entry e;
    e.pattern = std::string(pattern);
    e.segments = std::move(segs);
    e.not_allowed = [allow = std::shared_ptr<const std::string>(e.allow)](Request req) {
      return answer_not_allowed(allow, std::move(req));
    };
    entries.push_back(std::move(e));
    // The entry must be stored first, as index reads its segments from the vector.
    index(entries.size() - 1);
    return entries.back();
  }

  void add(std::string_view method, std::string_view pattern, Handler handler) {
    if (!valid_method(method)) route_error(pattern, "bad method " + std::string(method));
    if (!handler) route_error(pattern, "empty handler");
    Entry& e = entry_for(pattern);
    for (const auto& [m, h] : e.methods)
      if (m == method) route_error(pattern, std::string(method) + " registered twice");
    e.methods.emplace_back(std::string(method), std::move(handler));
    update_allow(e);
  }

  void index(std::size_t entry) {
    std::size_t node = 0;
    for (const auto& seg : entries[entry].segments) {
      std::size_t next;
      if (is_param_segment(seg)) {
        if (nodes[node].param == 0) {
          // Adding a node may move the others, so the parent is looked up again by index instead
          // of being held by reference.
          nodes.push_back(Node{});
          nodes[node].param = nodes.size() - 1;
        }
        next = nodes[node].param;
      } else {
        auto it = nodes[node].literal.find(seg);
        if (it == nodes[node].literal.end()) {
          nodes.push_back(Node{});
          it = nodes[node].literal.emplace(seg, nodes.size() - 1).first;
        }
        next = it->second;
      }
      node = next;
    }
    nodes[node].entry = static_cast<std::ptrdiff_t>(entry);
  }

  void reindex() {
    nodes.assign(1, Node{});
    for (std::size_t i = 0; i < entries.size(); ++i) index(i);
  }

  // Literal children first, then the parameter child (which never matches an empty segment).
  std::ptrdiff_t match(std::size_t node, const PathSegments& segs, std::size_t i) const {
    // A node that is only the start of longer patterns has entry -1, which sends the caller back
    // to try its other branch.
    if (i == segs.size()) return nodes[node].entry;
    const Node& n = nodes[node];
    // A literal that leads nowhere is not final. With "/a/b" and "/{x}/c", the path "/a/c" enters
    // "a", finds no "c" there, then comes back and matches through the parameter.
    if (auto it = n.literal.find(segs[i]); it != n.literal.end()) {
      const auto found = match(it->second, segs, i + 1);
      if (found >= 0) return found;
    }
    if (n.param != 0 && !segs[i].empty()) return match(n.param, segs, i + 1);
    return -1;
  }
};

Router::Router() : impl_(std::make_shared<Impl>()) {}
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::Router(const Router& other) : impl_(std::make_shared<Impl>(*other.impl_)) {}
Router& Router::operator=(const Router& other) {
  if (this != &other) impl_ = std::make_shared<Impl>(*other.impl_);
  return *this;
}
Router::~Router() = default;

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
  impl_->add(method, pattern, std::move(handler));
  return *this;
}

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler,
                      std::vector<Middleware> middleware) {
  return route(method, pattern, wrap(std::move(handler), std::move(middleware)));
}

namespace {

// Wraps every handler `impl` holds, its 405 answers and its fallback in `layer`.
template <class Layer>
void wrap_everything(Router::Impl& impl, Layer layer) {
  // Each handler gets its own copy of the layer; the fallback comes last because it takes the
  // original by move.
  for (auto& e : impl.entries) {
    for (auto& [m, h] : e.methods) h = wrap(std::move(h), layer);
    e.not_allowed = wrap(std::move(e.not_allowed), layer);
  }
  impl.fallback = wrap(std::move(impl.fallback), std::move(layer));
}

}  // namespace

Router& Router::layer(Middleware middleware) {
  wrap_everything(*impl_, std::move(middleware));
  return *this;
}

Router& Router::layer(Guard guard) {
  wrap_everything(*impl_, std::move(guard));
  return *this;
}

Router& Router::layer(Rewrite rewrite) {
  wrap_everything(*impl_, std::move(rewrite));
  return *this;
}

// Replaces the fallback together with any layers around it, so layers meant to cover the new one
// must be added afterwards.
Router& Router::fallback(Handler handler) {
  impl_->fallback = std::move(handler);
  return *this;
}

// Handlers taken over keep the layers of the other router but get none that were added here
// before. The other router's fallback is dropped, and where both have a pattern of the same shape,
// this router's 405 answer and parameter names remain.
Router& Router::merge(Router other) {
  for (auto& theirs : other.impl_->entries) {
    const auto key = Impl::shape(theirs.segments);
    Impl::Entry* mine = nullptr;
    for (auto& e : impl_->entries)
      if (Impl::shape(e.segments) == key) mine = &e;
    if (!mine) {
      impl_->entries.push_back(std::move(theirs));
      impl_->index(impl_->entries.size() - 1);
      continue;
    }
    for (auto& [m, h] : theirs.methods) {
      for (const auto& [mm, hh] : mine->methods)
        if (mm == m) route_error(theirs.pattern, m + " registered twice");
      mine->methods.emplace_back(m, std::move(h));
    }
    impl_->update_allow(*mine);
  }
  return *this;
}

boost::asio::awaitable<Response> Router::handle(Request req) const {
  const Impl& impl = *impl_;
  // Targets such as "*" have no segments to match, and PathSegments relies on the leading slash.
  if (req.path.empty() || req.path.front() != '/') return impl.fallback(std::move(req));
  const PathSegments segs(req.path);
  const auto found = impl.match(0, segs, 0);
  if (found < 0) return impl.fallback(std::move(req));
  const auto& e = impl.entries[static_cast<std::size_t>(found)];

  const Handler* handler = nullptr;
  const Handler* get = nullptr;
  for (const auto& [m, h] : e.methods) {
    if (m == req.method) handler = &h;
    if (m == "GET") get = &h;
  }
  // HEAD falls back to the GET handler; without one the pointer stays null and the 405 answer
  // follows.
  if (!handler && req.method == "HEAD") handler = get;
  if (!handler) return e.not_allowed(std::move(req));

  // Matching uses up one path segment per pattern segment, so index i means the same place in
  // both.
  for (std::size_t i = 0; i < e.segments.size(); ++i) {
    const auto& seg = e.segments[i];
    if (!is_param_segment(seg)) continue;
    std::string name = seg.substr(1, seg.size() - 2);
    // Decoding after the split keeps an escaped slash inside its parameter: "/files/a%2Fb" on
    // "/files/{name}" gives "a/b". Literal segments were compared in their encoded form.
    auto value = percent_decode(segs[i]);
    if (!value) return answer_bad_param(std::move(name), std::string(segs[i]));
    req.params.insert_or_assign(std::move(name), std::move(*value));
  }
  return (*handler)(std::move(req));
}

// Compares the text as first registered, parameter names included, and leaves out the implied
// HEAD.
std::vector<std::string> Router::methods(std::string_view pattern) const {
  std::vector<std::string> out;
  for (const auto& e : impl_->entries)
    if (e.pattern == pattern)
      for (const auto& [m, h] : e.methods) out.push_back(m);
  return out;
}

// Counts pairs of method and pattern: GET and POST on one pattern make two.
std::size_t Router::route_count() const {
  std::size_t n = 0;
  for (const auto& e : impl_->entries) n += e.methods.size();
  return n;
}

// --- server-sent events ---

std::string sse_event(std::string_view data, std::string_view event, std::string_view id) {
  std::string out;
  if (!event.empty()) out.append("event: ").append(event).append("\n");
  if (!id.empty()) out.append("id: ").append(id).append("\n");
  // Each line of the data needs its own field, because a blank line would end the event: "a\nb"
  // becomes "data: a\ndata: b\n". Empty data still gives one data line. The event name and id are
  // not split, so they must be single lines.
  while (true) {
    const auto nl = data.find('\n');
    out.append("data: ").append(data.substr(0, nl)).append("\n");
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  out += "\n";
  return out;
}

std::string sse_comment(std::string_view text) {
  return ": " + std::string(text) + "\n\n";
}

Response sse_response(std::shared_ptr<BodySource> events) {
  Response res(200);
  res.headers.set("Content-Type", "text/event-stream");
  res.headers.set("Cache-Control", "no-cache");
  res.stream = std::move(events);
  return res;
}

// The response takes the reading end of the pipe and the caller keeps the sink to send events.
// Without a keep_alive time no idle comments are sent.
SseStream sse_stream(std::optional<std::chrono::milliseconds> keep_alive, std::size_t capacity) {
  BodyPipeOptions options;
  options.capacity = capacity;
  options.idle = keep_alive;
  options.idle_piece = sse_comment("keep-alive");
  auto pipe = make_body_pipe(std::move(options));
  return SseStream{sse_response(std::move(pipe.source)), std::move(pipe.sink)};
}

// --- WebSocket upgrade answer ---

bool is_websocket_upgrade(const Request& req) {
  if (req.method != "GET" || req.version != kHttp11) return false;
  const auto upgrade = req.headers.get("Upgrade");
  if (!upgrade || !iequals(*upgrade, "websocket")) return false;
  const auto connection = req.headers.get("Connection");
  if (!connection) return false;
  std::string_view c = *connection;
  // Connection is a comma-separated list, so "keep-alive, Upgrade" must match too: the second
  // token is trimmed to "Upgrade" and compared without case.
  while (!c.empty()) {
    const auto comma = c.find(',');
    auto token = c.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
      token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (iequals(token, "upgrade")) return true;
    if (comma == std::string_view::npos) break;
    c.remove_prefix(comma + 1);
  }
  return false;
}

Response websocket_upgrade(
    const Request& req,
    std::function<boost::asio::awaitable<void>(std::shared_ptr<WebSocket>)> session) {
  if (!is_websocket_upgrade(req)) {
    Response res = Response::text(426, "Upgrade Required");
    res.headers.set("Upgrade", "websocket");
    res.headers.set("Connection", "Upgrade");
    return res;
  }
  // The session is only stored here; it does not run until the server has finished the handshake.
  Response res(101);
  res.websocket = std::move(session);
  return res;
}

// --- CORS ---

namespace {

constexpr std::string_view kCorsVary =
    "origin, access-control-request-method, access-control-request-headers";

boost::asio::awaitable<Response> cors_layer(Request req, Next next) {
  // Any OPTIONS request is answered here without reaching the router's handlers, so preflights
  // succeed on routes that register no OPTIONS method.
  if (req.method == "OPTIONS") {
    Response res(200);
    res.headers.set("Access-Control-Allow-Origin", "*");
    res.headers.set("Access-Control-Allow-Methods", "*");
    res.headers.set("Access-Control-Allow-Headers", "*");
    res.headers.set("Vary", kCorsVary);
    co_return res;
  }
  auto inner = next(std::move(req));
  Response res = co_await std::move(inner);
  // The origin replaces whatever the handler set, since browsers reject more than one value; Vary
  // is added beside the handler's own, which caches still need.
  res.headers.set("Access-Control-Allow-Origin", "*");
  res.headers.add("Vary", kCorsVary);
  co_return res;
}

}  // namespace

Middleware permissive_cors() {
  return cors_layer;
}

}  // namespace zelk::http
