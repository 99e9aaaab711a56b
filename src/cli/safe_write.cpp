/*
 * Stores bytes received from a peer as a new file under the working directory. write_attachment
 * runs the checks in order: request id, content sniff, optional refusal of executables, then name
 * clean-up, all before it touches the disk. It then creates the directory, confirms that its
 * resolved path is still inside the working directory, and creates the file relative to an open
 * directory descriptor. Sniffing shares two libmagic handles, opened on first use and guarded by
 * one mutex.
 */
#include "cli/safe_write.h"

#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cli/std_streams.h"
#include "core/paths.h"

namespace zelk::cli::safe_write {

namespace fs = std::filesystem;

namespace {

// Matched exactly against sniffed types. The ELF names for position-independent programs and
// shared objects are absent because sniff maps them to application/x-executable.
constexpr std::string_view kExecutableMimes[] = {
    "application/x-executable",      "application/x-msdownload",
    "application/java-archive",      "application/vnd.microsoft.portable-executable",
    "application/x-dosexec",         "application/x-mach-binary",
    "application/x-shockwave-flash", "application/x-elf",
};

// Off unless the variable holds one of these exact lower-case words; "TRUE" leaves it off.
bool reject_executables() {
  const char* v = std::getenv("ZELK_REJECT_EXECUTABLE_ATTACHMENTS");
  if (!v) return false;
  const std::string_view s(v);
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

bool iequal_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// Parameters on the declared type are ignored: "image/png; q=1" is cut at index 9 and agrees with
// "image/png".
bool mime_agrees(std::string_view declared, std::string_view sniffed) {
  if (iequal_ascii(declared, sniffed)) return true;
  const auto cut = declared.find_first_of("; ");
  return cut != std::string_view::npos && iequal_ascii(declared.substr(0, cut), sniffed);
}

// Splits at the last "." unless it is the first character.
std::pair<std::string, std::string> stem_and_ext(const std::string& name) {
  // The extension keeps its dot: "a.tar.gz" gives "a.tar" and ".gz", while ".rc" is all stem.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Takes the code as a value because a later close may overwrite errno.
SafeWriteError io_error(int err) {
  return SafeWriteError{SafeWriteError::Kind::io, std::strerror(err), {}, {}};
}

// The one libmagic handle of the process (libmagic handles are not thread-safe).
std::mutex g_magic_mutex;
// Null until a load succeeds, so a failed load is tried again at the next sniff. Use both handles
// only under g_magic_mutex.
magic_t g_mime = nullptr;
magic_t g_ext = nullptr;

}  // namespace

std::string SafeWriteError::text() const {
  switch (kind) {
    case Kind::root_resolve:
      return "attachment root resolve failed: " + detail;
    case Kind::rejected_executable:
      return "rejected executable attachment '" + name + "' (mime=" + mime + ")";
    case Kind::collision_exhausted:
      return "filename collision: 10000 attempts exceeded";
    default:
      return detail;
  }
}

// Gives nullopt for an empty payload, an unavailable libmagic database, a failed lookup or a type
// too general to be useful; callers then keep the declared name's extension.
std::optional<Sniffed> sniff(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::size_t n = std::min<std::size_t>(bytes.size(), 512);
  std::lock_guard lock(g_magic_mutex);
  if (!g_mime) {
    g_mime = magic_open(MAGIC_MIME_TYPE);
    if (g_mime && magic_load(g_mime, nullptr) != 0) {
      magic_close(g_mime);
      g_mime = nullptr;
    }
    g_ext = magic_open(MAGIC_EXTENSION);
    if (g_ext && magic_load(g_ext, nullptr) != 0) {
      magic_close(g_ext);
      g_ext = nullptr;
    }
  }
  if (!g_mime) return std::nullopt;
  const char* mime = magic_buffer(g_mime, bytes.data(), n);
  if (!mime) return std::nullopt;
  Sniffed out;
  // Copied at once, since the returned text belongs to the handle and lasts only until its next
  // use.
  out.mime = mime;
  // Debian's libmagic names ELF programs and shared objects by their own types.
  if (out.mime == "application/x-pie-executable" || out.mime == "application/x-sharedlib")
    out.mime = "application/x-executable";
  // Types that only mean "no idea" are no sniff at all.
  if (out.mime == "application/octet-stream" || out.mime == "text/plain" ||
      out.mime == "application/x-empty")
    return std::nullopt;
  // Optional: without this handle the extension comes from the type's name below.
  if (g_ext) {
    if (const char* ext = magic_buffer(g_ext, bytes.data(), n)) {
      std::string e(ext);
      if (e.find("???") == std::string::npos) out.extension = e.substr(0, e.find('/'));
    }
  }
  if (out.extension.empty()) {
    // "application/x-tar" gives "tar". Without a slash, npos + 1 wraps to 0 and the whole text is
    // kept.
    const auto slash = out.mime.find('/');
    std::string sub = out.mime.substr(slash + 1);
    if (sub.rfind("x-", 0) == 0) sub = sub.substr(2);
    out.extension = sub;
  }
  return out;
}

bool is_executable_mime(std::string_view mime) {
  for (auto m : kExecutableMimes)
    if (m == mime) return true;
  return false;
}

// Keeps only the last path component, so "../../etc/passwd" becomes "passwd", then replaces each
// ".." pair and any leading dot.
std::string sanitize_attachment_name(std::string_view declared) {
  const auto b = declared.find_first_not_of(" \t\r\n\f\v");
  std::string_view s = b == std::string_view::npos ? std::string_view() : declared.substr(b);
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  s = e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
  const auto last = s.find_last_of("/\\");
  if (last != std::string_view::npos) s = s.substr(last + 1);
  // The separators went with the cut above; a NUL left in would end the name early when it is
  // passed to openat as a C string.
  std::string cleaned;
  for (char c : s)
    if (c != '\0' && c != '/' && c != '\\') cleaned += c;
  std::string out;
  for (std::size_t i = 0; i < cleaned.size();) {
    // "a..b" becomes "a_b". At the last character compare sees one character only, so a single dot
    // stays.
    if (cleaned.compare(i, 2, "..") == 0) {
      out += '_';
      i += 2;
    } else {
      out += cleaned[i++];
    }
  }
  // Reached for blank names and for those ending in a separator, such as "dir/".
  if (out.empty()) return "attachment";
  if (out.front() == '.') {
    // Avoids hidden files: ".rc" becomes "attachment_rc", and ".x.." (by now ".x_") becomes
    // "attachment_x". A lone "." leaves "attachment_".
    std::string rest = out.substr(
        out.find_first_not_of('.') == std::string::npos ? out.size() : out.find_first_not_of('.'));
    while (!rest.empty() && rest.back() == '_') rest.pop_back();
    return "attachment_" + rest;
  }
  return out;
}

std::variant<fs::path, SafeWriteError> write_attachment(std::string_view request_id,
                                                        std::string_view declared_name,
                                                        std::string_view declared_mime,
                                                        std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return SafeWriteError{SafeWriteError::Kind::io, ec.message(), {}, {}};
  // The request id names a directory: only one plain name may, before anything is made.
  if (!core::is_plain_name(request_id))
    return SafeWriteError{SafeWriteError::Kind::root_resolve,
                          "request id '" + std::string(request_id) + "' is not a plain name",
                          {},
                          {}};
  const bool reject = reject_executables();
  // Runs even when executables are allowed, because the result also decides the extension.
  const auto sniffed = sniff(bytes);
  if (reject && sniffed && is_executable_mime(sniffed->mime))
    return SafeWriteError{
        SafeWriteError::Kind::rejected_executable, {}, std::string(declared_name), sniffed->mime};

  std::string name = sanitize_attachment_name(declared_name);
  if (sniffed && !mime_agrees(declared_mime, sniffed->mime)) {
    // A PNG declared as "photo.txt" with type text/plain is stored as "photo.png"; a name without
    // a dot gains the extension.
    name = stem_and_ext(name).first + "." + sniffed->extension;
    zelk::cli::err_stream()
        << "[attachment-mime-mismatch] cap-declared mime disagrees with magic-byte sniff; "
           "using sniff-derived extension declared_name="
        << declared_name << " declared_mime=" << declared_mime << " sniffed_mime=" << sniffed->mime
        << "\n";
  }

  const fs::path dir = cwd / ".zelk" / "attachments" / std::string(request_id);
  fs::create_directories(dir, ec);
  if (ec) return SafeWriteError{SafeWriteError::Kind::io, ec.message(), {}, {}};
  const fs::path canon_dir = fs::canonical(dir, ec);
  if (ec) return SafeWriteError{SafeWriteError::Kind::io, ec.message(), {}, {}};
  // Both sides are resolved, so a working directory reached through a symlink does not look like
  // an escape.
  const fs::path canon_cwd = fs::canonical(cwd, ec);
  if (ec) return SafeWriteError{SafeWriteError::Kind::io, ec.message(), {}, {}};
  {
    // Compares whole components: from /work, /work2/x is "../work2/x" and is refused, though the
    // strings share a prefix.
    auto rel = canon_dir.lexically_relative(canon_cwd);
    if (rel.empty() || *rel.begin() == "..")
      return SafeWriteError{SafeWriteError::Kind::root_resolve,
                            canon_dir.string() + " escapes cwd " + canon_cwd.string(),
                            {},
                            {}};
  }
  // Creation and removal below go through this descriptor, so they stay in the checked directory
  // even if its path is later renamed or replaced.
  const int dfd = ::open(canon_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return io_error(errno);

  const auto [stem, ext] = stem_and_ext(name);
  std::string chosen = name;
  int fd = -1;
  // The plain name comes first, then "a (1).pdf" to "a (9999).pdf": 10000 attempts in all.
  for (int n = 0; n <= 9999; ++n) {
    if (n > 0) chosen = stem + " (" + std::to_string(n) + ")" + ext;
    // O_EXCL makes the existence test and the creation one step, so two writers cannot get the
    // same name.
    fd = ::openat(dfd, chosen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) break;
    // Only a taken name is worth another number; other errors end the search.
    if (errno != EEXIST) {
      const int err = errno;
      ::close(dfd);
      return io_error(err);
    }
  }
  if (fd < 0) {
    ::close(dfd);
    return SafeWriteError{SafeWriteError::Kind::collision_exhausted, {}, {}, {}};
  }
  std::size_t off = 0;
  int failure = 0;
  // write may take fewer bytes than asked, so the loop goes on from `off`. An empty payload skips
  // it and leaves an empty file.
  while (off < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    off += static_cast<std::size_t>(w);
  }
  // Errors can surface as late as fsync or close; the first one is kept and reported.
  if (!failure && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && !failure) failure = errno;
  if (failure) {
    // Never leave a partly written file behind.
    ::unlinkat(dfd, chosen.c_str(), 0);
    ::close(dfd);
    return io_error(failure);
  }
  ::close(dfd);
  return canon_dir / chosen;
}

}  // namespace zelk::cli::safe_write
