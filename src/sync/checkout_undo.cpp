#include "sync/checkout_undo.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "sync/git_handles.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTreeFolder = "tree";
constexpr std::string_view kIndexLink = "index";
constexpr std::string_view kUnborn = "unborn";

std::string head_name(git_repository* repository) {
  git_oid oid;
  if (git_reference_name_to_id(&oid, repository, "HEAD") != 0) return std::string(kUnborn);
  return oid_hex(oid);
}

fs::path undo_root(git_repository* repository) {
  return fs::path(git_repository_path(repository)) / std::string(kCheckoutUndoFolder);
}

std::string_view without_trailing_slash(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

bool is_real_folder(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool stands(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Whether every folder between the top and `path` is a real folder: a link
// in between would lead a move or a removal out of the working tree.
bool inside_real_folders(const fs::path& top, std::string_view path) {
  fs::path folder = top;
  for (std::size_t start = 0, slash; (slash = path.find('/', start)) != std::string_view::npos; start = slash + 1) {
    folder /= std::string(path.substr(start, slash - start));
    if (!is_real_folder(folder)) return false;
  }
  return true;
}

// Moves every entry below `from` to the same place below `to`, replacing
// what stands there; a folder that `to` also holds as a real folder is
// merged. Goes on after a failure and reports the first.
void put_back(const fs::path& from, const fs::path& to, std::error_code& first) {
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    std::error_code step;
    if (is_real_folder(source) && is_real_folder(target)) {
      put_back(source, target, first);
      continue;
    }
    // What the checkout put in the way: a folder where a file was, or the
    // other way round (rename replaces a file, never a folder).
    if (is_real_folder(target) || (is_real_folder(source) && stands(target))) fs::remove_all(target, step);
    if (!step) fs::rename(source, target, step);
    if (step && !first) first = step;
  }
  if (ec && !first) first = ec;
}

void keep_first(std::error_code& first, const std::error_code& ec) {
  if (ec && !first) first = ec;
}

// Reads the index again from the disk: libgit2's in-memory index may hold
// the entries of a checkout that never wrote it.
void reread_index(git_repository* repository) {
  git_index* raw = nullptr;
  if (git_repository_index(&raw, repository) != 0) return;
  GitIndex index(raw);
  (void)git_index_read(index.get(), /*force=*/1);
}

std::string failure_text(std::string_view what, const std::error_code& ec) {
  return std::string(what) + ": " + ec.message();
}

}  // namespace

Expected<CheckoutUndo> CheckoutUndo::prepare(git_repository* repository, const CheckoutPaths& paths) {
  const char* workdir = git_repository_workdir(repository);
  if (workdir == nullptr) return fail("Repository tidak memiliki working tree.");
  const fs::path store = undo_root(repository) / head_name(repository);
  std::error_code ec;
  fs::remove_all(store, ec);
  fs::create_directories(store / std::string(kTreeFolder), ec);
  if (ec) return fail(failure_text("Folder " + (store / std::string(kTreeFolder)).string() + " tidak dapat dibuat", ec));
  // libgit2 writes the index anew (a new file renamed into place), so a
  // link keeps the old one.
  const fs::path index = fs::path(git_repository_path(repository)) / "index";
  if (stands(index)) fs::create_hard_link(index, store / std::string(kIndexLink), ec);

  CheckoutUndo undo(repository, fs::path(workdir), store, {});
  const fs::path tree = store / std::string(kTreeFolder);
  // The paths come sorted: those of one folder one after another, so each
  // folder is looked at once.
  std::optional<std::string> folder_seen;
  bool folder_real = false;
  for (const std::string& listed : paths.listed) {
    const std::string_view path = without_trailing_slash(listed);
    if (path.empty()) continue;
    const std::size_t slash = path.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (!folder_seen || *folder_seen != folder) {
      folder_seen = std::string(folder);
      folder_real = inside_real_folders(undo.top_, path);
    }
    if (!folder_real) continue;
    const fs::path source = undo.top_ / std::string(path);
    if (!stands(source)) continue;
    const fs::path target = tree / std::string(path);
    std::error_code step;
    fs::create_directories(target.parent_path(), step);
    if (!step) fs::rename(source, target, step);
    if (step) {
      std::error_code ignored;
      put_back(tree, undo.top_, ignored);
      fs::remove_all(store, ignored);
      return fail(failure_text(std::string(path) + " tidak dapat disisihkan sebelum checkout", step));
    }
  }
  undo.paths_ = paths;
  return undo;
}

Status CheckoutUndo::roll_back() {
  std::error_code first;
  if (paths_.whole_commit) {
    // The working tree held nothing but the git folder.
    std::error_code ec;
    for (fs::directory_iterator it(top_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code step;
      if (it->path().filename() != ".git") fs::remove_all(it->path(), step);
      keep_first(first, step);
    }
    keep_first(first, ec);
  }
  // What the checkout wrote, the deepest first.
  std::vector<std::string_view> written;
  written.reserve(paths_.listed.size());
  for (const auto& p : paths_.listed) written.push_back(without_trailing_slash(p));
  std::sort(written.begin(), written.end(), std::greater<>());
  for (const std::string_view path : written) {
    if (path.empty() || !inside_real_folders(top_, path)) continue;
    const fs::path at = top_ / std::string(path);
    std::error_code ec;
    if (is_real_folder(at)) {
      fs::remove_all(at, ec);
    } else if (stands(at)) {
      fs::remove(at, ec);
    }
    keep_first(first, ec);
  }
  put_back(store_ / std::string(kTreeFolder), top_, first);
  // Folders the checkout made and that are empty now.
  for (const std::string_view path : written) {
    fs::path folder = (top_ / std::string(path)).parent_path();
    for (std::error_code ec; folder.string().size() > top_.string().size(); folder = folder.parent_path()) {
      if (!is_real_folder(folder) || !fs::is_empty(folder, ec) || !fs::remove(folder, ec)) break;
    }
  }
  const fs::path index_link = store_ / std::string(kIndexLink);
  if (stands(index_link)) {
    std::error_code ec;
    fs::rename(index_link, fs::path(git_repository_path(repository_)) / "index", ec);
    keep_first(first, ec);
  }
  discard();
  reread_index(repository_);
  if (first) return fail(failure_text("Working tree tidak dapat dikembalikan sepenuhnya", first));
  return {};
}

void CheckoutUndo::discard() {
  std::error_code ec;
  fs::remove_all(store_, ec);
  fs::remove(store_.parent_path(), ec);  // only when no other is left
}

Status finish_interrupted_checkout(git_repository* repository) {
  const fs::path root = undo_root(repository);
  if (!stands(root)) return {};
  const char* workdir = git_repository_workdir(repository);
  const std::string head = head_name(repository);
  std::error_code first;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path store = it->path();
    if (workdir != nullptr && store.filename() == head) {
      put_back(store / std::string(kTreeFolder), fs::path(workdir), first);
      const fs::path index_link = store / std::string(kIndexLink);
      std::error_code step;
      if (stands(index_link)) fs::rename(index_link, fs::path(git_repository_path(repository)) / "index", step);
      keep_first(first, step);
    }
  }
  keep_first(first, ec);
  fs::remove_all(root, ec);
  reread_index(repository);
  if (first) return fail(failure_text("Checkout yang terputus tidak dapat dikembalikan", first));
  return {};
}

}  // namespace gate
