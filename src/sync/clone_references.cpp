/*
 * Builds the list of reference names and leftover lock files straight from the clone's files,
 * without asking libgit2. Loose files are walked first, then packed-refs is parsed line by line,
 * and both add to one name list under the same "refs/…" spelling. Top-level locks join those found
 * below refs. Sorting last merges a reference that is both loose and packed into one entry. An
 * error in either reference source discards the partial result.
 */
#include "sync/clone_references.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <system_error>

namespace gate {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockSuffix = ".lock";
constexpr std::size_t kHexIdLength = 40;

// Upper and lower case digits both pass; the cast matters because isxdigit is undefined for a
// negative char.
bool is_hex_id(std::string_view text) {
  return text.size() == kHexIdLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// "<id> <name>", "^<id>" (the peeled target of the tag above) or a comment
// line ("# pack-refs with: …"): the name of a reference line, an empty
// name for the others, nothing for a line git never writes.
std::optional<std::string> packed_line_name(std::string_view line) {
  if (line.starts_with('#')) return std::string();
  if (line.starts_with('^') && is_hex_id(line.substr(1))) return std::string();
  // The size test demands at least one character after the space: 40 digits, a space and
  // "refs/heads/main" give the text from index 41 on.
  if (line.size() > kHexIdLength + 1 && is_hex_id(line.substr(0, kHexIdLength)) && line[kHexIdLength] == ' ') {
    return std::string(line.substr(kHexIdLength + 1));
  }
  return std::nullopt;
}

Status read_packed_refs(const fs::path& file, std::vector<std::string>& names) {
  std::error_code ec;
  // A clone without packed-refs is normal and adds no names. The status is that of the entry
  // itself, so a symbolic link is refused below, even one to a regular file.
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return {};
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return fail("packed-refs bukan berkas biasa");
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("packed-refs tidak terbaca");
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    auto name = packed_line_name(line);
    if (!name) return fail("packed-refs rusak pada baris " + std::to_string(number));
    if (!name->empty()) names.push_back(std::move(*name));
  }
  // getline stops the same way at the end of the file and on a read error; only this test keeps a
  // half-read list from passing as complete.
  if (in.bad()) return fail("packed-refs tidak terbaca");
  return {};
}

Status read_loose_refs(const fs::path& git_dir, CloneReferenceFiles& out) {
  const fs::path refs = git_dir / "refs";
  std::error_code ec;
  fs::recursive_directory_iterator it(refs, ec);
  if (ec) return fail("folder refs tidak terbaca: " + ec.message());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail("folder refs tidak terbaca: " + ec.message());
    const std::string name = "refs/" + it->path().lexically_relative(refs).generic_string();
    const fs::file_type type = it->symlink_status(ec).type();
    // Folders give no name themselves; the recursive iterator descends into them next.
    if (type == fs::file_type::directory) continue;
    if (type != fs::file_type::regular) return fail("ref " + name + " bukan berkas biasa");
    if (name.ends_with(kLockSuffix)) {
      out.locks.push_back(name);
    } else {
      out.names.push_back(name);
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished
  // and the error shows only here.
  if (ec) return fail("folder refs tidak terbaca: " + ec.message());
  return {};
}

// Best effort, unlike the two readers above: an unreadable folder just yields fewer locks. It does
// not descend, so locks below refs are not listed twice.
void collect_top_level_locks(const fs::path& git_dir, std::vector<std::string>& locks) {
  std::error_code ec;
  for (fs::directory_iterator it(git_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(kLockSuffix)) locks.push_back(name);
  }
}

void sort_unique(std::vector<std::string>& names) {
  // std::unique drops only neighbouring duplicates, hence the sort first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace

Expected<CloneReferenceFiles> list_clone_references(const fs::path& git_dir) {
  CloneReferenceFiles out;
  if (auto st = read_loose_refs(git_dir, out); !st) return fail(st.error());
  if (auto st = read_packed_refs(git_dir / "packed-refs", out.names); !st) return fail(st.error());
  collect_top_level_locks(git_dir, out.locks);
  sort_unique(out.names);
  sort_unique(out.locks);
  return out;
}

}  // namespace gate
