#include "cli/cmds/auth/list.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "cli/cmds/auth/consent_list_error.h"
#include "cli/cmds/auth/token_parse.h"
#include "http/client.h"

namespace zelk::cli::cmds::auth {

namespace {

Result<GrantRow> grant_from_value(const nlohmann::json& v) {
  static constexpr const char* kNames[] = {"actor_id",   "actor_name", "cap_id",
                                           "expires_at", "granted_at", "grant_id"};
  auto member = [&](int i) -> const nlohmann::json* {
    if (v.is_object()) {
      auto it = v.find(kNames[i]);
      return it == v.end() ? nullptr : &*it;
    }
    if (v.is_array() && static_cast<std::size_t>(i) < v.size()) return &v[i];
    return nullptr;
  };
  if (!v.is_object() && !v.is_array()) return Error("invalid type: expected a grant row");
  GrantRow row;
  std::string* texts[] = {&row.actor_id, &row.actor_name, &row.cap_id,
                          nullptr,       &row.granted_at, &row.grant_id};
  for (int i = 0; i < 6; ++i) {
    const nlohmann::json* m = member(i);
    if (i == 3) {
      if (m && m->is_string())
        row.expires_at = m->get<std::string>();
      else if (m && !m->is_null())
        return Error("invalid type for `expires_at`: expected a string");
      continue;
    }
    if (!m) return Error(std::string("missing field `") + kNames[i] + "`");
    if (!m->is_string())
      return Error(std::string("invalid type for `") + kNames[i] + "`: expected a string");
    *texts[i] = m->get<std::string>();
  }
  return row;
}

std::string pad_to(std::string_view text, std::size_t width) {
  std::string out(text);
  // Widths count characters (code points), not bytes.
  std::size_t chars = 0;
  for (unsigned char c : text)
    if ((c & 0xc0) != 0x80) ++chars;
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace

std::string status_with_reason(int status) {
  const std::string_view reason = http::reason_phrase(status);
  if (reason.empty()) return std::to_string(status);
  return std::to_string(status) + " " + std::string(reason);
}

Result<std::vector<GrantRow>> parse_grants(std::string_view body) {
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return Error("expected a JSON array of grants; body is not JSON");
  if (!value.is_array()) return Error("invalid type: expected a JSON array of grants");
  std::vector<GrantRow> rows;
  for (const auto& v : value) {
    auto row = grant_from_value(v);
    if (!row) return std::move(row).error();
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::vector<GrantRow> mock_grants() {
  return {
      {"01HZX5K7QF8M2NJ3R4P5T6V7W8", "alice", "net.fetch", "2026-06-12T00:00:00Z",
       "2026-06-05T09:14:22Z", "01HZX5K7QG0000000000000001"},
      {"01HZX5K7QF8M2NJ3R4P5T6V7W9", "claude-host", "fs.read:/tmp", "2026-06-06T18:00:00Z",
       "2026-06-05T08:02:10Z", "01HZX5K7QG0000000000000002"},
      {"01HZX5K7QF8M2NJ3R4P5T6V7WA", "bob", "exec.shell", std::nullopt, "2026-06-04T22:41:00Z",
       "01HZX5K7QG0000000000000003"},
  };
}

void sort_grants(std::vector<GrantRow>& rows, zelk::cmds::GrantSort sort) {
  if (sort == zelk::cmds::GrantSort::granted_at) {
    std::stable_sort(rows.begin(), rows.end(), [](const GrantRow& a, const GrantRow& b) {
      return a.granted_at > b.granted_at;
    });
    return;
  }
  std::stable_sort(rows.begin(), rows.end(), [](const GrantRow& a, const GrantRow& b) {
    if (a.expires_at.has_value() != b.expires_at.has_value()) return a.expires_at.has_value();
    if (a.expires_at && *a.expires_at != *b.expires_at) return *a.expires_at < *b.expires_at;
    return a.granted_at > b.granted_at;
  });
}

std::string render_grants_json(const std::vector<GrantRow>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json o;
    o["actor_id"] = r.actor_id;
    o["actor_name"] = r.actor_name;
    o["cap_id"] = r.cap_id;
    if (r.expires_at)
      o["expires_at"] = *r.expires_at;
    else
      o["expires_at"] = nullptr;
    o["granted_at"] = r.granted_at;
    o["grant_id"] = r.grant_id;
    out.push_back(std::move(o));
  }
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string render_grants_table(const std::vector<GrantRow>& rows) {
  if (rows.empty()) return "(no active grants)\n";
  auto line = [](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    return pad_to(a, 15) + " " + pad_to(b, 16) + " " + pad_to(c, 21) + " " + pad_to(d, 21) + "\n";
  };
  std::string out = line("actor name", "cap", "until", "granted_at");
  out +=
      line(std::string(15, '-'), std::string(16, '-'), std::string(21, '-'), std::string(21, '-'));
  for (const auto& r : rows)
    out += line(r.actor_name, r.cap_id, r.expires_at ? *r.expires_at : "—", r.granted_at);
  return out;
}

Result<std::vector<GrantRow>> fetch_grants_for_change(const std::string& base) {
  http::Client client;
  auto res = client.get_blocking(base + "/consent/list");
  if (!res) return std::move(res).error().context("daemon GET /consent/list");
  if (res->status < 200 || res->status > 299)
    return Error("daemon returned " + status_with_reason(res->status) + ": " + res->body);
  auto rows = parse_grants(res->body);
  if (!rows) return std::move(rows).error().context("decode daemon /consent/list");
  return rows;
}

Result<void> list(const zelk::cmds::AuthListArgs& args) {
  std::vector<GrantRow> rows;
  if (args.mock) {
    rows = mock_grants();
  } else {
    const std::string base = token_parse::daemon_base_url();
    http::Client client;
    auto res = client.get_blocking(base + "/consent/list");
    if (!res)
      return Error(ConsentListError{ConsentListError::Http{res.error().message()}}.display());
    if (res->status < 200 || res->status > 299)
      return Error(ConsentListError{ConsentListError::Daemon{res->status, res->body}}.display());
    auto parsed = parse_grants(res->body);
    if (!parsed)
      return Error(ConsentListError{ConsentListError::Http{parsed.error().message()}}.display());
    rows = std::move(*parsed);
  }
  sort_grants(rows, args.sort);
  const std::string out = args.json ? render_grants_json(rows) : render_grants_table(rows);
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
    return Error(ConsentListError{ConsentListError::Io{"output error"}}.display());
  return {};
}

}  // namespace zelk::cli::cmds::auth
