#include "cli/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/datetime.h"
#include "core/log.h"

namespace zelk::cli {

namespace {

int not_available(const std::string& name) {
  std::fprintf(stderr, "zelk %s: this command is not available yet\n", name.c_str());
  return 1;
}

// --- The dispatch table ------------------------------------------------------------------
// One overload per command whose handler exists; every other command falls to the template
// below. Handlers being built on other branches, to wire here when they land:
//   serve, bootstrap, start, stop, restart, status   (daemon)
//   quota, trace                                      (state)
// A handler that fails must return a non-zero status (report_failure gives 1), including
// the commands whose output is advisory (search, status, doctor, sandbox, share).

template <class T>
int run(T& args, const std::string& name) {
  (void)args;
  return not_available(name);
}

}  // namespace

std::string format_error_report(const ErrorReport& report) {
  std::string out = "Error: " + report.message;
  if (!report.causes.empty()) {
    out += "\n\nCaused by:";
    bool numbered = report.causes.size() > 1;
    for (size_t i = 0; i < report.causes.size(); ++i) {
      std::string prefix;
      if (numbered) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%5zu: ", i);
        prefix = buf;
      } else {
        prefix = "    ";
      }
      std::string indent(numbered ? 7 : 4, ' ');
      out += "\n" + prefix;
      for (char c : report.causes[i]) {
        out += c;
        if (c == '\n') out += indent;
      }
    }
  }
  out += "\n";
  return out;
}

int report_failure(const ErrorReport& report) {
  std::string text = format_error_report(report);
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 1;
}

int report_failure(const Error& error) {
  return report_failure(ErrorReport{error.message(), {}});
}

int dispatch(Commands command) {
  // Commands lists its alternatives in the order of the top-level declarations.
  const std::string& name = Args::declaration().subcommands.at(command.index()).name;
  return std::visit([&](auto& args) { return run(args, name); }, command);
}

std::vector<LogDirective> parse_log_directives(std::string_view text, std::string* errors) {
  static constexpr std::string_view kLevels[] = {"error", "warn", "info", "debug", "trace"};
  auto level_of = [](std::string_view w) -> std::optional<int> {
    if (w == "off") return -1;
    for (int i = 0; i < 5; ++i)
      if (w == kLevels[i]) return i;
    return std::nullopt;
  };
  std::vector<LogDirective> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view d =
        text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos);
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (d.empty()) continue;
    LogDirective dir;
    std::optional<int> level;
    if (auto eq = d.find('='); eq != std::string_view::npos) {
      dir.target = std::string(d.substr(0, eq));
      level = level_of(d.substr(eq + 1));
    } else if ((level = level_of(d))) {
    } else {
      // A bare target enables everything of it.
      dir.target = std::string(d);
      level = 4;
    }
    if (!level || (d.find('=') != std::string_view::npos && dir.target.empty())) {
      if (errors) *errors += "ignoring invalid log directive '" + std::string(d) + "'\n";
      continue;
    }
    dir.max_level = *level;
    out.push_back(std::move(dir));
  }
  return out;
}

bool log_enabled(const std::vector<LogDirective>& directives, int level, std::string_view target) {
  // The most specific matching directive decides; no directive matching: off.
  const LogDirective* best = nullptr;
  for (const LogDirective& d : directives) {
    if (!d.target.empty() && !target.starts_with(d.target)) continue;
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best && level <= best->max_level;
}

void install_log_filter_from_env() {
  const char* spec = std::getenv("ZELK_LOG");
  if (!spec) return;
  std::string errors;
  auto directives = parse_log_directives(spec, &errors);
  if (!errors.empty()) std::fputs(errors.c_str(), stderr);
  const char* nc = std::getenv("NO_COLOR");
  bool colour = !(nc && *nc);
  log::set_sink([directives = std::move(directives), colour](const log::Event& e) {
    int level = static_cast<int>(e.level);
    if (!log_enabled(directives, level, e.target)) return;
    static constexpr const char* kNames[] = {"ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
    static constexpr const char* kColours[] = {"\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m",
                                               "\x1b[35m"};
    std::string line = format_rfc3339(now_utc()) + " ";
    line += colour ? std::string(kColours[level]) + kNames[level] + "\x1b[0m" : kNames[level];
    line += " " + std::string(e.target) + ": " + std::string(e.message);
    for (const log::Field& f : e.fields) {
      line += " " + std::string(f.name) + "=";
      line += f.display ? std::string(f.value) : "\"" + std::string(f.value) + "\"";
    }
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
}

unsigned worker_threads() {
  if (const char* v = std::getenv("ZELK_WORKER_THREADS")) {
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    if (*v && end && *end == 0 && n > 0 && n <= 1024) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

}  // namespace zelk::cli
