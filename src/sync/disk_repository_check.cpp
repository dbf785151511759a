/*
 * Walks the files of a disk repository by type and follows the pointers in them, returning a
 * refusal at the first entry that is not acceptable. RepositoryWalk::run finds the git folder,
 * directly or through a ".git" file, checks it, and then checks the folder its commondir names.
 * Within a git folder the type checks come before the alternates and configuration are read,
 * because the walk itself must not open a FIFO or device. The text helpers above the class extract
 * include paths in git's configuration syntax, and the walk compares them with the resolved
 * repository root.
 */
#include "sync/disk_repository_check.hpp"

#include <sys/stat.h>

#include <cctype>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "sync/disk_candidates.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

// Nested includes and alternates, as deep as git follows them.
constexpr int kMaxIncludeDepth = 10;
// The limit also ends the recursion when two object folders name each other as alternates.
constexpr int kMaxAlternateDepth = 5;
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

std::string lower(std::string text) {
  // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
  // can hold in non-ASCII text.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim_blanks(std::string_view text) {
  // The carriage return counts as a blank, so lines with Windows endings compare like others.
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// A value as git reads it: quotes removed, escapes resolved, a comment
// outside quotes cut off, blanks around it dropped.
std::string config_value(std::string_view raw) {
  std::string out;
  // Example: the raw text "a " b ; x, with its first two quotes, gives a, a quoted blank, a plain
  // blank and b, so kept is 4. The blank before the semicolon makes the length 5, and the final
  // resize cuts it off again.
  std::size_t kept = 0;  // length up to the last character that is no unquoted blank
  bool quoted = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      kept = out.size();
      continue;
    }
    // An escaped quote is taken literally here and does not toggle quoted. A backslash as the very
    // last character falls through and is kept as it is.
    if (c == '\\' && i + 1 < raw.size()) {
      const char e = raw[++i];
      out.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'b' ? '\b' : e);
      kept = out.size();
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) break;
    if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
      if (!out.empty()) out.push_back(c);
      continue;
    }
    out.push_back(c);
    kept = out.size();
  }
  out.resize(kept);
  return out;
}

// The include paths of a configuration file's text: the values of "path"
// in the sections include and includeIf (any subsection, any case).
std::vector<std::string> include_paths(const std::string& text) {
  std::vector<std::string> out;
  std::string section;
  std::string logical;
  std::size_t start = 0;
  // The bound includes text.size() so that text without a final newline, or empty text, is
  // handled; start then becomes size + 1 and ends the loop.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // A line ending in a backslash goes on in the next one.
    if (!line.empty() && line.back() == '\\' && start <= text.size()) {
      logical.append(line.substr(0, line.size() - 1));
      continue;
    }
    // A last line ending in a backslash also gets here, since start is already past the text, and
    // its setting is not lost.
    logical.append(line);
    std::string rest = trim_blanks(logical);
    logical.clear();
    if (!rest.empty() && rest.front() == '[') {
      const auto close = rest.find(']');
      const std::string header = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      // Cutting at the first blank, dot or quote drops the subsection: includeIf "gitdir:/x"
      // becomes includeif.
      section = lower(header.substr(0, header.find_first_of(" \t.\"")));
      // A setting may follow the header on the same line, as in [include] path = x, so the
      // remainder goes on through the checks below.
      rest = close == std::string::npos ? "" : trim_blanks(rest.substr(close + 1));
    }
    if (rest.empty() || rest.front() == '#' || rest.front() == ';') continue;
    if (section != "include" && section != "includeif") continue;
    const auto eq = rest.find('=');
    if (eq == std::string::npos) continue;
    if (lower(trim_blanks(rest.substr(0, eq))) == "path") out.push_back(config_value(rest.substr(eq + 1)));
  }
  return out;
}

// Compares whole path components, so /m/repo2 is not inside /m/repo, while a path equal to the
// root is. Nothing is resolved here: callers must pass paths with links and ".." already worked
// out.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Holds one check's state: disk_ is the folder as named, used for opening and messages, root_ its
// resolved form, used for the inside tests.
class RepositoryWalk {
 public:
  explicit RepositoryWalk(fs::path disk) : disk_(std::move(disk)) {
    std::error_code ec;
    root_ = fs::canonical(disk_, ec);
    // canonical fails for a folder that does not exist; the plain absolute path then stands in,
    // and the walk goes on.
    if (ec) root_ = fs::absolute(disk_, ec).lexically_normal();
  }

  Status run() {
    // Without a ".git" entry the folder itself is taken as the git folder, which is the bare
    // layout.
    fs::path git_dir = disk_;
    struct stat st {};
    const fs::path dot_git = disk_ / ".git";
    if (::lstat(dot_git.c_str(), &st) == 0) {
      // Must precede pointed_folder, which reads the file and would hang on a FIFO.
      if (auto s = check_path(dot_git, false); !s) return s;
      if (::stat(dot_git.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        git_dir = dot_git;
      } else if (S_ISREG(st.st_mode)) {
        // A ".git" file names the git folder elsewhere.
        auto target = pointed_folder(dot_git, "gitdir:", disk_);
        if (!target) return fail(target.error());
        git_dir = *target;
      }
    }
    if (auto s = check_git_dir(git_dir); !s) return s;
    // A linked worktree keeps its shared refs, objects and configuration in the folder named here:
    // from .git/worktrees/w the text "../.." leads to .git.
    const fs::path commondir = git_dir / "commondir";
    if (::stat(commondir.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      auto common = pointed_folder(commondir, "", git_dir);
      if (!common) return fail(common.error());
      if (auto s = check_git_dir(*common); !s) return s;
    }
    return {};
  }

 private:
  std::string shown(const fs::path& path) const {
    // For the disk /m/r, /m/r/.git/HEAD is shown as .git/HEAD, but /m/x would start with ".." and
    // is shown in full.
    const fs::path relative = path.lexically_relative(disk_);
    if (!relative.empty() && *relative.begin() != "..") return path_text(relative);
    return path_text(path);
  }

  Status refuse_special(const fs::path& path, mode_t mode) const {
    const char* kind = S_ISFIFO(mode)                     ? "FIFO"
                       : S_ISCHR(mode) || S_ISBLK(mode) ? "perangkat"
                       : S_ISSOCK(mode)                   ? "socket"
                                                          : "berkas khusus";
    return fail("Repository di disk " + path_text(disk_) + " memuat " + shown(path) +
                " yang bukan berkas biasa atau folder (" + kind + "); repository ditolak.");
  }

  std::string outside_text(const fs::path& path) const {
    return "Repository di disk " + path_text(disk_) + " menunjuk ke " + path_text(path) +
           " di luar repository; repository ditolak.";
  }

  // A path libgit2 may open: missing is fine (libgit2 fails on its own), a
  // regular file or a folder passes (a folder's entries are looked at too
  // when `walk_folder`), anything else is refused. Links are followed.
  Status check_path(const fs::path& path, bool walk_folder) {
    struct stat st {};
    // stat examines an entry without opening it, so even a FIFO cannot block this step.
    if (::stat(path.c_str(), &st) != 0) return {};
    if (S_ISREG(st.st_mode)) return {};
    if (!S_ISDIR(st.st_mode)) return refuse_special(path, st.st_mode);
    // Device and inode identify a folder under any name, which stops link cycles and repeated
    // walks. A folder checked without walking is not recorded, so a later call can still walk it.
    if (!walk_folder || !seen_.insert({st.st_dev, st.st_ino}).second) return {};
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto s = check_path(it->path(), true); !s) return s;
    }
    return {};
  }

  Status check_git_dir(const fs::path& git_dir) {
    for (const char* name : {"HEAD", "config", "packed-refs", "shallow", "commondir", "gitdir", "info/grafts"}) {
      if (auto s = check_path(git_dir / name, false); !s) return s;
    }
    // Walking objects here also covers objects/info/alternates before check_alternates reads it.
    for (const char* name : {"refs", "objects"}) {
      if (auto s = check_path(git_dir / name, true); !s) return s;
    }
    if (auto s = check_alternates(git_dir / "objects", 0); !s) return s;
    return check_config(git_dir / "config", 0);
  }

  // The folders objects/info/alternates names (one per line, relative to
  // the objects folder), and theirs in turn.
  Status check_alternates(const fs::path& objects, int depth) {
    if (depth >= kMaxAlternateDepth) return {};
    auto text = read_file(objects / "info" / "alternates", kMaxConfigBytes);
    if (!text) return {};
    std::size_t start = 0;
    while (start < text->size()) {
      auto end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      const std::string line = trim_blanks(std::string_view(*text).substr(start, end - start));
      start = end + 1;
      if (line.empty() || line.front() == '#') continue;
      const fs::path alternate = fs::path(line).is_absolute() ? fs::path(line) : objects / line;
      // The folder is walked before the recursive call, which opens the alternates file inside it.
      if (auto s = check_path(alternate, true); !s) return s;
      if (auto s = check_alternates(alternate, depth + 1); !s) return s;
    }
    return {};
  }

  Status check_config(const fs::path& config, int depth) {
    struct stat st {};
    if (depth > kMaxIncludeDepth || ::stat(config.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    auto text = read_file(config, kMaxConfigBytes);
    // An oversized configuration is refused because its includes would stay unknown; other read
    // failures pass and are left to libgit2.
    if (!text && text.error().too_large) {
      return fail("Konfigurasi repository di disk " + path_text(disk_) + " terlalu besar; repository ditolak.");
    }
    if (!text) return {};
    // The condition of an includeIf is not evaluated: its path is checked whether or not it would
    // apply.
    for (const auto& named : include_paths(*text)) {
      if (named.empty()) continue;
      // "~/…" names the home folder: outside whatever the disk holds.
      fs::path included(named);
      if (included.is_relative()) included = config.parent_path() / included;
      std::error_code ec;
      // Resolves links and ".." but tolerates a missing file. With root /m/r and the file
      // /m/r/.git/config, "../x" gives /m/r/x and passes, while "../../x" gives /m/x and is
      // refused.
      const fs::path resolved = fs::weakly_canonical(included, ec);
      if (named.starts_with("~") || ec || !inside(resolved, root_)) {
        return fail("Konfigurasi repository di disk " + path_text(disk_) + " menyertakan " + named +
                    " di luar repository; repository ditolak.");
      }
      // The type check comes before check_config opens the file to look for further includes.
      if (auto s = check_path(included, false); !s) return s;
      if (auto s = check_config(included, depth + 1); !s) return s;
    }
    return {};
  }

  // The folder a ".git" file ("gitdir: <path>") or a commondir file names,
  // relative to `base`; refused when it lies outside the repository.
  Expected<fs::path> pointed_folder(const fs::path& file, std::string_view prefix, const fs::path& base) {
    auto text = read_file(file, 4096);
    if (!text) return fs::path(base);  // libgit2 fails on it too
    // Only the first line counts, and for "gitdir: ../g" the prefix and blanks are removed,
    // leaving "../g". Text without the prefix is used as it stands.
    std::string named = trim_blanks(std::string_view(*text).substr(0, text->find('\n')));
    if (!prefix.empty() && named.starts_with(prefix)) named = trim_blanks(named.substr(prefix.size()));
    fs::path target = fs::path(named).is_absolute() ? fs::path(named) : base / named;
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(target, ec);
    if (ec || !inside(resolved, root_)) return fail(outside_text(target));
    // Returns the path as named, not the resolved one, which served just for the inside test.
    return target;
  }

  fs::path disk_;
  fs::path root_;
  std::set<std::pair<dev_t, ino_t>> seen_;
};

}  // namespace

// Each call makes a new walk, so folders seen in an earlier check are looked at again.
Status check_disk_repository_files(const fs::path& folder) { return RepositoryWalk(folder).run(); }

}  // namespace gate
