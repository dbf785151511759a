/*
 * Reads snapshot files from a git commit or from a directory behind one interface, and holds the
 * path, revision and schema rules that go with them. A read compares the file's size with the
 * caller's limit and hands the bytes over as a FileBytes, which read_json then parses into a
 * document. The commit source borrows its repository, which must outlive it, and keeps directories
 * it has looked up for later calls. The envelope checks work on JsonScalar values; their overloads
 * for a parsed object first pick out the members and then apply the same rule.
 */
#include "snapshot/snapshot_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <git2.h>
#include <git2/sys/odb_backend.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "snapshot/json_reader.hpp"
#include "snapshot/manifest.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

// Copies the message, because the text belongs to libgit2 and a later failing call may replace it.
// Use it before making another libgit2 call that could fail.
std::string git_error_text() {
  const git_error* e = git_error_last();
  return (e != nullptr && e->message != nullptr) ? std::string(e->message) : std::string("unknown error");
}

std::string limit_message(std::string_view path, std::uint64_t limit) {
  return std::string(path) + " melebihi batas ukuran " + std::to_string(limit) + " byte.";
}

// Builds the document (members ordered by name, a repeated name keeping the
// later value) and keeps the parse error.
struct DomCapture {
  // Built with exceptions off (the false below), so a problem ends the parse through a false
  // return value and not through a throw.
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom;
  std::string_view document;
  std::optional<std::string> error;

  DomCapture(nlohmann::json& result, std::string_view bytes) : dom(result, false), document(bytes) {}
  bool null() { return dom.null(); }
  bool boolean(bool v) { return dom.boolean(v); }
  bool number_integer(std::int64_t v) { return dom.number_integer(v); }
  bool number_unsigned(std::uint64_t v) { return dom.number_unsigned(v); }
  bool number_float(double v, const std::string& s) { return dom.number_float(v, s); }
  bool string(std::string& v) { return dom.string(v); }
  bool binary(nlohmann::json::binary_t& v) { return dom.binary(v); }
  bool start_object(std::size_t n) { return dom.start_object(n); }
  bool key(std::string& v) { return dom.key(v); }
  bool end_object() { return dom.end_object(); }
  bool start_array(std::size_t n) { return dom.start_array(n); }
  bool end_array() { return dom.end_array(); }
  // Returning false stops sax_parse. The token argument is ignored because it is a piece of the
  // file's content; the position and the document are passed on so that an overflow can be placed
  // by line and column.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error = json_reader::safe_parse_error_text(ex, position, document);
    return false;
  }
};

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A blob read straight from the object database's backends, in the order
// the database asks them, and accepted only when its SHA-1 (as a blob) is
// its id: the same content check libgit2's strict read makes, with
// OpenSSL's SHA-1 in place of the collision-detecting one, which costs three
// times as much over a large file. Collision detection stays where objects
// enter the clone: the indexer of every fetched pack hashes each object with
// it. Nothing when anything differs from the plain case (no backend has the
// object, a read error, another type, a different hash): the caller then
// reads through libgit2's own path, which gives its own result and error.
std::optional<FileBytes> read_checked_blob(git_odb* odb, const git_oid& id) {
  if (odb == nullptr) return std::nullopt;
  const std::size_t count = git_odb_num_backends(odb);
  for (std::size_t i = 0; i < count; ++i) {
    git_odb_backend* backend = nullptr;
    if (git_odb_get_backend(&backend, odb, i) != 0 || backend == nullptr || backend->read == nullptr) continue;
    void* data = nullptr;
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    const int rc = backend->read(&data, &size, &type, backend, &id);
    // These two codes mean that this backend has no answer, so the next one is asked. Any other
    // error ends the search and leaves the report to the caller's second read.
    if (rc == GIT_ENOTFOUND || rc == GIT_PASSTHROUGH) continue;
    if (rc != 0) return std::nullopt;
    // The buffer gets its owner before the first check, so each return below frees it through the
    // backend that allocated it.
    FileBytes bytes(backend, data, size);
    if (type != GIT_OBJECT_BLOB) return std::nullopt;
    char header[32];
    // Git hashes this header in front of the content. For a 5-byte blob snprintf writes "blob 5"
    // and returns 6, which leaves out the NUL; the + 1 brings the NUL into the hash, 7 bytes in
    // all.
    const int header_size = std::snprintf(header, sizeof header, "blob %zu", size) + 1;  // with its NUL
    unsigned char digest[SHA_DIGEST_LENGTH];
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int digest_size = 0;
    const bool hashed = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                        EVP_DigestUpdate(ctx, header, static_cast<std::size_t>(header_size)) == 1 &&
                        EVP_DigestUpdate(ctx, data, size) == 1 && EVP_DigestFinal_ex(ctx, digest, &digest_size) == 1;
    EVP_MD_CTX_free(ctx);
    // hashed is tested first: after a failed step digest may be unset and must not be compared.
    if (!hashed || digest_size != GIT_OID_RAWSZ || std::memcmp(digest, id.id, GIT_OID_RAWSZ) != 0) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

}  // namespace

// Turns a parser exception into a text that can be logged. An out_of_range error is worded anew
// from the position; other errors keep the library's text without its prefix and without the token
// it quotes.
std::string json_reader::safe_parse_error_text(const nlohmann::detail::exception& ex, std::size_t position,
                                              std::string_view document) {
  if (dynamic_cast<const nlohmann::detail::out_of_range*>(&ex) != nullptr) {
    // "number overflow parsing '<the number as written>'": the number itself
    // stays out of the text.
    const std::string_view read = document.substr(0, std::min(position, document.size()));
    const std::size_t line_start = read.rfind('\n');
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
    const std::size_t column = line_start == std::string_view::npos ? read.size() : read.size() - line_start - 1;
    return "number overflow at line " + std::to_string(line) + ", column " + std::to_string(column);
  }
  std::string text = ex.what();
  // Cuts the "[json.exception.parse_error.101] " part, whose end is the first "] ". The + 2 also
  // takes the bracket and the space.
  if (const auto close = text.find("] "); text.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
    text.erase(0, close + 2);
  }
  // Erases to the end of the text, so a list of expected tokens after the quoted one goes too.
  if (const auto cut = text.find("; last read: "); cut != std::string::npos) text.erase(cut);
  return text;
}

// The JSON library skips a UTF-8 byte-order mark silently, so a file that begins with one would
// parse. Callers have to run this check before the parse to have it refused.
std::optional<std::string> json_reader::leading_mark_error(std::string_view document) {
  if (!document.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  return "parse error at line 1, column 1: syntax error while parsing value - byte-order mark before the JSON value";
}

// ---------------------------------------------------------------- FileBytes

FileBytes::FileBytes(std::string bytes) : buffer_(std::move(bytes)) {}
FileBytes::FileBytes(git_blob* blob) : blob_(blob) {}
FileBytes::FileBytes(git_odb_backend* backend, void* data, std::size_t size)
    : backend_(backend), data_(data), size_(size) {}
// The git pointers are set to null in the source, so that its destructor does not free them a
// second time. A view of a short string buffer may not survive the move, so take the view once the
// object is in its final place.
FileBytes::FileBytes(FileBytes&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      blob_(std::exchange(other.blob_, nullptr)),
      backend_(std::exchange(other.backend_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}
FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  // Without this test, release() would free the very blob or buffer that is about to be taken over
  // in a self-assignment.
  if (this != &other) {
    release();
    buffer_ = std::move(other.buffer_);
    blob_ = std::exchange(other.blob_, nullptr);
    backend_ = std::exchange(other.backend_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}
FileBytes::~FileBytes() { release(); }
// Frees what came from git and can run again without harm, since the pointers are null afterwards.
// backend_ is kept for the free call and is not owned here. buffer_ stays as it is; the string
// cleans up after itself.
void FileBytes::release() {
  if (blob_ != nullptr) git_blob_free(std::exchange(blob_, nullptr));
  if (data_ != nullptr) git_odb_backend_data_free(backend_, std::exchange(data_, nullptr));
  backend_ = nullptr;
  size_ = 0;
}
// Picks the storage in use: the libgit2 blob, then the backend's buffer, then the string. The view
// points into this object's storage and ends with it.
std::string_view FileBytes::view() const {
  if (blob_ != nullptr) {
    return {static_cast<const char*>(git_blob_rawcontent(blob_)), static_cast<std::size_t>(git_blob_rawsize(blob_))};
  }
  if (data_ != nullptr) return {static_cast<const char*>(data_), size_};
  return buffer_;
}

// ---------------------------------------------------------------- JSON values

const nlohmann::json* json_member(const nlohmann::json& object, std::string_view name) {
  // Anything but an object is treated like an object without the member, so callers need no type
  // test. A member that is present with the value null still gives a pointer, which keeps "null"
  // apart from "missing".
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Reduces a value to its kind and, for booleans, integers and strings, its content. A null pointer
// gives a default JsonScalar. Floats, arrays and objects keep just their kind, so a rule that asks
// for an integer refuses 1.0.
JsonScalar json_scalar_of(const nlohmann::json* value) {
  JsonScalar out;
  if (value == nullptr) return out;
  switch (value->type()) {
    case nlohmann::json::value_t::null: out.kind = JsonScalar::Kind::Null; break;
    case nlohmann::json::value_t::boolean:
      out.kind = JsonScalar::Kind::Boolean;
      out.boolean = value->get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
      out.kind = JsonScalar::Kind::Integer;
      out.integer = value->get<std::int64_t>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      out.kind = JsonScalar::Kind::Unsigned;
      out.unsigned_value = value->get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float: out.kind = JsonScalar::Kind::Float; break;
    case nlohmann::json::value_t::string:
      out.kind = JsonScalar::Kind::String;
      out.text = value->get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array: out.kind = JsonScalar::Kind::Array; break;
    case nlohmann::json::value_t::object: out.kind = JsonScalar::Kind::Object; break;
    // Reached by the library's remaining types, such as binary, which are reported as Object and
    // so fail the checks for a string or an integer.
    default: out.kind = JsonScalar::Kind::Object; break;
  }
  return out;
}

// ---------------------------------------------------------------- SnapshotSource

SnapshotResult<nlohmann::json> SnapshotSource::read_json(std::string_view path, std::uint64_t limit) const {
  // The bytes object has to live until the parse is done, because view and the capture's document
  // both point into it.
  auto bytes = read_bytes(path, limit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::string_view view = bytes->view();
  if (auto mark = json_reader::leading_mark_error(view)) return json_reader::not_json(path, mark);
  nlohmann::json result;
  DomCapture capture(result, view);
  const auto start = std::chrono::steady_clock::now();
  // sax_parse is strict by default: text after the first complete value is an error too, not
  // ignored.
  const bool ok = nlohmann::json::sax_parse(view.begin(), view.end(), &capture);
  const double ms = elapsed_ms(start);
  if (!ok || capture.error) {
    return json_reader::not_json(path, capture.error);
  }
  // Runs after a successful parse only, so a refused file leaves no timing entry from here.
  after_parse(path, view.size(), ms);
  return result;
}

// Does nothing by default. A source that wants a record of its parses overrides it, as
// WorkingTreeSource does.
void SnapshotSource::after_parse(std::string_view, std::uint64_t, double) const {}

// ---------------------------------------------------------------- commit tree

CommitTreeSource::CommitTreeSource(std::string commit_id, git_repository* repository, git_tree* tree)
    : commit_id_(std::move(commit_id)), repository_(repository), tree_(tree) {
  // The handle is a reference of its own and is freed in the destructor. If it cannot be had,
  // tree_blob_entry finds nothing, and every read from this source then reports its file as absent
  // from the commit.
  if (git_repository_odb(&odb_, repository_) != 0) odb_ = nullptr;
}

// repository_ is not freed, as it is borrowed from the caller. The tree given to the constructor
// is owned here, as are the cached subtrees.
CommitTreeSource::~CommitTreeSource() {
  for (auto& [dir, sub] : subtrees_) git_tree_free(sub);
  if (odb_ != nullptr) git_odb_free(odb_);
  if (tree_ != nullptr) git_tree_free(tree_);
}

CommitTreeSource::CommitTreeSource(CommitTreeSource&& other) noexcept
    : commit_id_(std::move(other.commit_id_)),
      repository_(other.repository_),
      tree_(std::exchange(other.tree_, nullptr)),
      odb_(std::exchange(other.odb_, nullptr)),
      subtrees_(std::move(other.subtrees_)) {
  // The moved-from object's destructor walks this list, so it must not find trees that now belong
  // to the new object.
  other.subtrees_.clear();
}

// Returns a borrowed tree: it stays valid until its place in the cache is needed for another
// directory, so use it before the next lookup. The method is const but changes subtrees_ without a
// lock, so one source must not be used from several threads at once.
const git_tree* CommitTreeSource::subtree(std::string_view dir) const {
  if (dir.empty()) return tree_;
  for (const auto& [name, sub] : subtrees_) {
    if (name == dir) return sub;
  }
  git_tree_entry* entry = nullptr;
  if (git_tree_entry_bypath(&entry, tree_, std::string(dir).c_str()) != 0) return nullptr;
  git_tree* sub = nullptr;
  // A path that names a file leaves sub null and is answered like a missing directory. Failed
  // lookups are not remembered and are tried again on the next call.
  if (git_tree_entry_type(entry) == GIT_OBJECT_TREE) {
    if (git_tree_lookup(&sub, repository_, git_tree_entry_id(entry)) != 0) sub = nullptr;
  }
  git_tree_entry_free(entry);
  if (sub == nullptr) return nullptr;
  // Holds at most 64 directories. The 65th pushes out the one that was added first, however often
  // it was used, and its tree must be freed here because the list holds bare pointers.
  if (subtrees_.size() >= 64) {
    git_tree_free(subtrees_.front().second);
    subtrees_.erase(subtrees_.begin());
  }
  subtrees_.emplace_back(std::string(dir), sub);
  return sub;
}

// Gives the blob's size when the path names a plain file in the commit, and nothing in every other
// case. The size comes from the object's header, so callers can apply a limit before they ask for
// the content.
std::optional<std::uint64_t> CommitTreeSource::tree_blob_entry(std::string_view path) const {
  if (tree_ == nullptr || odb_ == nullptr) return std::nullopt;
  // The directory part is looked up once per source; the name by the
  // tree's own sorted search.
  const git_tree_entry* entry = nullptr;
  git_tree_entry* owned = nullptr;
  const auto slash = path.rfind('/');
  // Plain means a directory, one slash and a name: "photos/a/b.jpg" splits into "photos/a" and
  // "b.jpg". A top-level name such as "meta.json", and paths with an empty part, go through
  // libgit2's own path lookup instead.
  const bool plain = slash != std::string_view::npos && slash > 0 && slash + 1 < path.size() &&
                     path.find("//") == std::string_view::npos && path.front() != '/';
  if (plain) {
    const git_tree* dir = subtree(path.substr(0, slash));
    if (dir == nullptr) return std::nullopt;
    entry = git_tree_entry_byname(dir, std::string(path.substr(slash + 1)).c_str());
  } else {
    if (git_tree_entry_bypath(&owned, tree_, std::string(path).c_str()) != 0) return std::nullopt;
    entry = owned;
  }
  std::optional<std::uint64_t> result;
  // A symbolic link is stored as a blob too, but its content is the target's path, so the file
  // mode has to rule it out.
  if (entry != nullptr && git_tree_entry_type(entry) == GIT_OBJECT_BLOB &&
      git_tree_entry_filemode(entry) != GIT_FILEMODE_LINK) {
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git_odb_read_header(&size, &type, odb_, git_tree_entry_id(entry)) == 0 && type == GIT_OBJECT_BLOB) {
      result = static_cast<std::uint64_t>(size);
    }
  }
  // An entry found by name belongs to the cached tree and must not be freed; the one from the path
  // lookup is a copy owned here.
  if (owned != nullptr) git_tree_entry_free(owned);
  return result;
}

// A missing path is an "io" error and an oversized file a "malformed" one. The size is checked
// before the content is loaded, so a file over the limit is not brought into memory by the reads
// below.
SnapshotResult<FileBytes> CommitTreeSource::read_bytes(std::string_view path, std::uint64_t limit) const {
  const auto size = tree_blob_entry(path);
  if (!size) return snapshot_fail("io", std::string(path) + " tidak ada pada tree commit.");
  if (*size > limit) return snapshot_fail("malformed", limit_message(path, limit));
  git_tree_entry* entry = nullptr;
  if (git_tree_entry_bypath(&entry, tree_, std::string(path).c_str()) != 0) {
    return snapshot_fail("io", std::string(path) + " tidak dapat dibuka: " + git_error_text());
  }
  // Copied by value, because the pointer leads into the entry that the next line frees.
  const git_oid id = *git_tree_entry_id(entry);
  git_tree_entry_free(entry);
  // The quick route first. When it gives nothing, libgit2 reads the object again and supplies
  // either the blob or the error text.
  if (auto bytes = read_checked_blob(odb_, id)) return std::move(*bytes);
  git_blob* blob = nullptr;
  if (git_blob_lookup(&blob, repository_, &id) != 0) {
    return snapshot_fail("io", std::string(path) + " tidak dapat dibaca: " + git_error_text());
  }
  return FileBytes(blob);
}

// Looks at the entry and the size but does not read the photo. A photo of exactly kPhotoLimit
// bytes still counts as available.
bool CommitTreeSource::photo_available(std::string_view path) const {
  const auto size = tree_blob_entry(path);
  return size && *size <= kPhotoLimit;
}

std::string CommitTreeSource::label() const { return "git:" + commit_id_.substr(0, 12); }

SnapshotResult<CommitTreeSource> open_commit_tree(git_repository* repository, std::string_view commit_id) {
  git_oid oid;
  // The length is checked here because git_oid_fromstrn also takes a shorter string and fills the
  // rest with zeros; an abbreviated id would then become a different, full one.
  if (commit_id.size() != GIT_OID_HEXSZ) {
    return snapshot_fail("io", "Commit tidak valid: id commit harus " + std::to_string(GIT_OID_HEXSZ) +
                                   " digit heksadesimal.");
  }
  if (git_oid_fromstrn(&oid, commit_id.data(), commit_id.size()) != 0) {
    return snapshot_fail("io", "Commit tidak valid: " + git_error_text());
  }
  git_commit* commit = nullptr;
  if (git_commit_lookup(&commit, repository, &oid) != 0) {
    return snapshot_fail("io", "Tree commit tidak terbaca dari object database: " + git_error_text());
  }
  git_tree* tree = nullptr;
  const int rc = git_commit_tree(&tree, commit);
  // The tree is an object of its own and stays valid after the commit is freed. Freeing before the
  // test covers both outcomes.
  git_commit_free(commit);
  if (rc != 0) return snapshot_fail("io", "Tree commit tidak terbaca dari object database: " + git_error_text());
  return CommitTreeSource(std::string(commit_id), repository, tree);
}

// ---------------------------------------------------------------- working tree

SnapshotResult<FileBytes> WorkingTreeSource::read_bytes(std::string_view path, std::uint64_t limit) const {
  const fs::path full = root_ / fs::path(std::string(path));
  const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return snapshot_fail("io", std::string(path) + " tidak dapat dibuka: " + errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first, since close may change it before the message is built.
    const int err = errno;
    ::close(fd);
    return snapshot_fail("io", std::string(path) + " tidak dapat dibaca: " + errno_text(err));
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return snapshot_fail("malformed", limit_message(path, limit));
  }
  std::string buffer;
  // Sets the length without zeroing the memory first. Until read has filled them the bytes have no
  // defined value, so the loop may hand out no more than the first filled bytes.
  buffer.resize_and_overwrite(static_cast<std::size_t>(st.st_size),
                              [](char*, std::size_t n) { return n; });  // filled by read below
  std::size_t filled = 0;
  for (;;) {
    // Also the way an empty file, or one whose reported size is 0, is read: the loop comes here at
    // once and goes on until read returns 0.
    if (filled == buffer.size()) {
      // The file may have grown since fstat: read on, within the limit.
      char probe[4096];
      const ssize_t n = ::read(fd, probe, sizeof probe);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        return snapshot_fail("io", std::string(path) + " tidak dapat dibaca: " + errno_text(err));
      }
      if (n == 0) break;
      buffer.append(probe, static_cast<std::size_t>(n));
      filled = buffer.size();
      // Checked after each piece, so the buffer passes the limit by less than one probe before the
      // read is refused. With a limit of 100, a size of 90 at fstat and 20 bytes added since,
      // filled becomes 110 and the file is rejected.
      if (filled > limit) {
        ::close(fd);
        return snapshot_fail("malformed", limit_message(path, limit));
      }
      continue;
    }
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return snapshot_fail("io", std::string(path) + " tidak dapat dibaca: " + errno_text(err));
    }
    // The file became shorter than fstat said. Cutting to filled drops the tail that was never
    // written.
    if (n == 0) {
      buffer.resize(filled);
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return FileBytes(std::move(buffer));
}

// Writes a trace entry with the full path, the size and the parse time to one decimal, so 12.34 ms
// appears as 12.3.
void WorkingTreeSource::after_parse(std::string_view path, std::uint64_t size, double parse_ms) const {
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.1f", parse_ms);
  const fs::path full = root_ / fs::path(std::string(path));
  log_diagnostic(Level::Trace, stage::kValidate, path,
                 "Dibaca dari " + full.string() + " — " + std::to_string(size) + " byte, parse " + ms + " ms");
}

bool WorkingTreeSource::photo_available(std::string_view path) const {
  constexpr std::string_view prefix = "photos/";
  if (path.substr(0, prefix.size()) != prefix) return false;
  const fs::path full = root_ / "photos" / fs::path(std::string(path.substr(prefix.size())));
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kPhotoLimit;
}

std::string WorkingTreeSource::label() const { return root_.string(); }

// Every failure, from a refused path to a read error, gives the same empty result; the caller
// cannot tell them apart.
std::optional<std::string> read_photo_file(const fs::path& root, std::string_view photo_path) {
  auto checked = check_repository_path(photo_path, "photos", "Path foto");
  if (!checked) return std::nullopt;
  // The path check guarantees a first component "photos" and at least one more after it, so
  // cutting the prefix leaves a non-empty name.
  const std::string rest = checked->substr(std::string_view("photos/").size());
  const fs::path full = root / "photos" / fs::path(rest);

  // One descriptor from open to read: no gap between the checks and the use.
  const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kPhotoLimit) {
    return std::nullopt;
  }
  std::error_code ec;
  // The root may itself be reached through a link, while /proc shows the resolved path of the open
  // file. Both sides must be resolved before they can be compared.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // Links in the directories above the file are followed by open, so the descriptor is asked where
  // it really ended up.
  const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  // Component-wise prefix: the opened file must lie under the root.
  auto r = canonical_root.begin();
  auto o = opened.begin();
  // Whole components are compared, because a text prefix would let /srv/repo2/a.jpg pass for the
  // root /srv/repo.
  for (; r != canonical_root.end(); ++r, ++o) {
    if (o == opened.end() || *r != *o) return std::nullopt;
  }
  if (o == opened.end()) return std::nullopt;

  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  // Reads no more than the size seen at fstat, so a file that grows meanwhile cannot exceed
  // kPhotoLimit. If it shrinks, the loop ends early and the result is shortened.
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

// ---------------------------------------------------------------- shared rules

std::expected<std::string, SnapshotFailure> repository_path_rule(std::string_view path, std::string_view dir,
                                                                 std::string_view label) {
  // Works on the text alone and never touches the disk. Returns the path with empty and "."
  // components removed: "./photos//a.jpg" with dir "photos" gives "photos/a.jpg". Use the returned
  // text, not the input.
  const std::string_view text = trim_view(path);
  const std::string lbl(label);
  auto failure = [](std::string message) {
    return std::unexpected(SnapshotFailure{"path", std::move(message)});
  };
  if (text.empty()) return failure(lbl + " kosong.");
  if (text.find('\\') != std::string_view::npos) return failure(lbl + " memuat pemisah path yang tidak diizinkan.");
  const auto escape = [&lbl] { return lbl + " mencoba keluar dari direktori repository."; };
  if (text.front() == '/') return failure(escape());
  // A drive prefix such as "C:" is refused as well, whatever follows it.
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') return failure(escape());
  std::string out;
  std::size_t kept = 0;
  bool first_ok = false;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t slash = text.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    const std::string_view comp = text.substr(pos, end - pos);
    // Refused wherever it stands, even where it would stay inside the directory, as in
    // "photos/a/../b.jpg".
    if (comp == "..") return failure(escape());
    if (!comp.empty() && comp != ".") {
      // dir is compared with one component, so it must be a single name without a slash. kept
      // counts the components written so far.
      if (kept == 0) first_ok = comp == dir;
      if (kept > 0) out += '/';
      out += comp;
      ++kept;
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  // Two components are the minimum, so "photos" or "photos/" alone does not pass.
  if (kept < 2 || !first_ok) return failure(lbl + " harus berada di dalam direktori " + std::string(dir) + "/.");
  return out;
}

SnapshotResult<std::string> check_repository_path(std::string_view path, std::string_view dir,
                                                  std::string_view label) {
  // The rule's failure becomes a SnapshotError here, through raise().
  auto rule = repository_path_rule(path, dir, label);
  if (!rule) return std::unexpected(rule.error().raise());
  return std::move(*rule);
}

// Returns the revision without surrounding blanks, which is the form to compare and store. A
// missing member, a number or a blank string all count as "no revision".
SnapshotResult<std::string> check_revision(const JsonScalar& revision, std::string_view file) {
  const std::string f(file);
  if (!revision.is_string() || trim_view(revision.text).empty()) {
    return snapshot_fail("manifest", f + " tidak memuat revision.");
  }
  const std::string_view text = trim_view(revision.text);
  // Measured in bytes after trimming: 128 passes, 129 does not.
  if (text.size() > 128) return snapshot_fail("manifest", f + ": revision terlalu panjang.");
  for (const char c : text) {
    const bool ok = is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return snapshot_fail("manifest", f + ": revision memuat karakter yang tidak diizinkan.");
  }
  return std::string(text);
}

SnapshotResult<std::string> check_revision(const nlohmann::json& object, std::string_view file) {
  return check_revision(json_scalar_of(json_member(object, "revision")), file);
}

// Accepts integers from 0 to 4294967295, the range of the result type, so the cast cannot lose
// anything. 4294967296, -1 and 1.0 all give nothing.
std::optional<std::uint32_t> schema_version_of(const JsonScalar& value) {
  if (value.kind == JsonScalar::Kind::Unsigned && value.unsigned_value <= 4294967295ull) {
    return static_cast<std::uint32_t>(value.unsigned_value);
  }
  // The parser gives literals without a minus sign as Unsigned; the signed kind needs its own
  // range test, including the one for negative values.
  if (value.kind == JsonScalar::Kind::Integer && value.integer >= 0 && value.integer <= 4294967295ll) {
    return static_cast<std::uint32_t>(value.integer);
  }
  return std::nullopt;
}

// Ties a data file to meta.json: both its schema version and its revision must equal the
// manifest's. The version is checked first, so a file wrong in both is reported under "schema".
SnapshotStatus check_schema_version(const JsonScalar& schema_version, const JsonScalar& revision,
                                    std::string_view file, const SnapshotManifest& manifest) {
  const std::string f(file);
  const auto version = schema_version_of(schema_version);
  if (!version) return snapshot_fail("schema", f + " tidak memuat schemaVersion yang valid.");
  if (*version != manifest.schema_version) {
    return snapshot_fail("schema", f + " memakai schemaVersion " + std::to_string(*version) +
                                       " sedangkan meta.json " + std::to_string(manifest.schema_version) + ".");
  }
  auto rev = check_revision(revision, file);
  if (!rev) return std::unexpected(std::move(rev.error()));
  // An exact, case-sensitive comparison with the manifest's text. The file's side has been trimmed
  // by check_revision.
  if (*rev != manifest.revision) {
    return snapshot_fail("manifest", f + " berasal dari revisi lain; snapshot tidak konsisten.");
  }
  return {};
}

SnapshotStatus check_schema_version(const nlohmann::json& object, std::string_view file,
                                    const SnapshotManifest& manifest) {
  return check_schema_version(json_scalar_of(json_member(object, "schemaVersion")),
                              json_scalar_of(json_member(object, "revision")), file, manifest);
}

// No upper bound is applied beyond 64 bits, so a caller must not use the number as an allocation
// size without a check of its own.
SnapshotResult<std::uint64_t> read_manifest_count(const nlohmann::json& counts, std::string_view name) {
  const JsonScalar value = json_scalar_of(json_member(counts, name));
  if (value.kind == JsonScalar::Kind::Unsigned) return value.unsigned_value;
  if (value.kind == JsonScalar::Kind::Integer && value.integer >= 0) {
    return static_cast<std::uint64_t>(value.integer);
  }
  return snapshot_fail("counts", "counts." + std::string(name) + " hilang atau bukan bilangan bulat non-negatif.");
}

// Gives a number and a string one form: 42 and " 42 " both become "42". Strings are trimmed but
// not otherwise changed, so "042" stays different from 42. Floats, booleans and null have no id
// text.
std::optional<std::string> json_id_text(const JsonScalar& value) {
  switch (value.kind) {
    case JsonScalar::Kind::Integer: return std::to_string(value.integer);
    case JsonScalar::Kind::Unsigned: return std::to_string(value.unsigned_value);
    case JsonScalar::Kind::String: {
      const std::string_view t = trim_view(value.text);
      if (t.empty()) return std::nullopt;
      return std::string(t);
    }
    default: return std::nullopt;
  }
}

std::optional<std::string> json_id_text(const nlohmann::json* value) { return json_id_text(json_scalar_of(value)); }

std::string join_limited_list(const std::vector<std::string>& texts) {
  // The views point into the caller's strings, which outlive this call; the text is built before
  // it returns.
  return join_limited_list(std::vector<std::string_view>(texts.begin(), texts.end()));
}

std::string join_limited_list(const std::vector<std::string_view>& texts) {
  std::string out;
  // Ten entries at most are written out. With 13 texts the first ten are followed by ", … (+3
  // lagi)"; with exactly ten there is no suffix.
  const std::size_t shown = texts.size() > 10 ? 10 : texts.size();
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += texts[i];
  }
  if (texts.size() > 10) out += ", … (+" + std::to_string(texts.size() - 10) + " lagi)";
  return out;
}

// Keeps a missing value apart from an empty one: None against Some(""). Quotes, backslashes and
// control characters are escaped, so the result stays on one line.
std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  const std::string& text = *value;
  std::string out = "Some(\"";
  out.reserve(text.size() + 8);
  const auto escape_code = [&out](unsigned code) {
    char hex[8];
    const int n = std::snprintf(hex, sizeof hex, "%x", code);
    out += "\\u{";
    out.append(hex, static_cast<std::size_t>(n));
    out += '}';
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      escape_code(c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      escape_code(static_cast<unsigned char>(text[++i]));  // U+0080 … U+009F
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "\")";
  return out;
}

}  // namespace gate
