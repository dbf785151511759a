#pragma once
// Reading snapshot files: the source abstraction over a commit tree or a
// working tree, the per-file size limits, the path rules for paths named
// inside snapshot files, and the small shared rules of the parsers (revision
// text, schema version, manifest counts, identifier text, list joining).
//
// JSON rules of every snapshot file: object members are visited in ascending
// byte order of their names, a name repeated in one object keeps its later
// value, arrays keep their order, and a number is an integer only when it is
// written without fraction and exponent.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "snapshot/snapshot_error.hpp"

struct git_repository;
struct git_tree;
struct git_blob;
struct git_odb;
struct git_odb_backend;

namespace gate {

inline constexpr std::uint64_t kMetaLimit = 1048576;           // meta.json
inline constexpr std::uint64_t kGatesLimit = 4194304;          // gates.json
inline constexpr std::uint64_t kAclLimit = 67108864;           // acl/<gateId>.json
inline constexpr std::uint64_t kParticipantsLimit = 134217728; // peserta.json
inline constexpr std::uint64_t kPhotoLimit = 16777216;         // one photo

// The bytes of one snapshot file, owned (a read buffer or a loaded blob).
class FileBytes {
 public:
  FileBytes() = default;
  explicit FileBytes(std::string bytes);
  explicit FileBytes(git_blob* blob);  // takes ownership
  // Object data read from an object database backend (takes ownership).
  FileBytes(git_odb_backend* backend, void* data, std::size_t size);
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  std::string_view view() const;

 private:
  void release();

  std::string buffer_;
  git_blob* blob_ = nullptr;
  git_odb_backend* backend_ = nullptr;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// One value of a JSON document as the streaming parsers capture it: scalars
// with their value, containers by kind only.
struct JsonScalar {
  enum class Kind : std::uint8_t { Absent, Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Absent;
  bool boolean = false;
  std::int64_t integer = 0;    // Kind::Integer (negative numbers)
  std::uint64_t unsigned_value = 0;  // Kind::Unsigned
  std::string text;            // Kind::String

  void reset() {
    kind = Kind::Absent;
    text.clear();
  }
  bool is_string() const { return kind == Kind::String; }
  bool is_null_or_absent() const { return kind == Kind::Absent || kind == Kind::Null; }
};

// A member of a DOM object (or Absent) as a JsonScalar.
JsonScalar json_scalar_of(const nlohmann::json* value);
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view name);

// Receives the events of one document, in file order (nlohmann's SAX
// interface plus the parse error).
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  // Called once before the first event with the document's size in bytes.
  virtual void begin_document(std::size_t bytes) { (void)bytes; }
  virtual bool null() = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool number_integer(std::int64_t value) = 0;
  virtual bool number_unsigned(std::uint64_t value) = 0;
  virtual bool number_float(double value, const std::string& written) = 0;
  virtual bool string(std::string& value) = 0;
  virtual bool start_object() = 0;
  virtual bool key(std::string& name) = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;
};

class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;

  // Reads one whole JSON document of at most `limit` bytes.
  // Failures: "io" (absent, unopenable, unreadable), "malformed" (over the
  // limit: "<path> melebihi batas ukuran <limit> byte."; not JSON:
  // "<path> bukan JSON valid: <error>", where <error> names only the kind
  // of error and its position, never the file's content).
  SnapshotResult<nlohmann::json> read_json(std::string_view path, std::uint64_t limit) const;

  // True when the declared photo is present as a regular file within the
  // photo limit (decided from headers or metadata, never by reading it).
  virtual bool photo_available(std::string_view path) const = 0;

  // The source in log lines: "git:<first 12 characters of the commit id>"
  // or the working tree's root path.
  virtual std::string label() const = 0;

  // The file's bytes after the presence, opening and size rules of
  // read_json (same failures), for the streaming parsers.
  virtual SnapshotResult<FileBytes> read_bytes(std::string_view path, std::uint64_t limit) const = 0;

  // Streams the file's events into `events`: read_bytes, then the JSON
  // syntax rule of read_json. The handler sees every event of a valid
  // document; a syntax error anywhere makes the result the "malformed"
  // failure whatever the handler saw.
  SnapshotStatus parse_json(std::string_view path, std::uint64_t limit, JsonEvents& events) const;

 protected:
  // Called after a successful parse (the working tree writes a trace entry).
  virtual void after_parse(std::string_view path, std::uint64_t size, double parse_ms) const;
};

// A source over the tree of one commit of an open repository. The source
// borrows the repository handle and must not outlive it. A blob is read
// only when its content hashes to its id.
class CommitTreeSource final : public SnapshotSource {
 public:
  CommitTreeSource(std::string commit_id, git_repository* repository, git_tree* tree);
  ~CommitTreeSource() override;
  CommitTreeSource(CommitTreeSource&& other) noexcept;
  CommitTreeSource& operator=(CommitTreeSource&&) = delete;
  CommitTreeSource(const CommitTreeSource&) = delete;
  CommitTreeSource& operator=(const CommitTreeSource&) = delete;

  bool photo_available(std::string_view path) const override;
  std::string label() const override;
  SnapshotResult<FileBytes> read_bytes(std::string_view path, std::uint64_t limit) const override;

  // The blob's size when the path names a regular file blob (not a symbolic
  // link, directory or submodule) whose header the object database reports.
  std::optional<std::uint64_t> tree_blob_entry(std::string_view path) const;

  const std::string& commit_id() const { return commit_id_; }
  git_repository* repository() const { return repository_; }
  const git_tree* tree() const { return tree_; }

 private:
  const git_tree* subtree(std::string_view dir) const;

  std::string commit_id_;
  git_repository* repository_;
  git_tree* tree_;
  git_odb* odb_ = nullptr;
  // Directories already looked up (photos/ may hold thousands of entries).
  mutable std::vector<std::pair<std::string, git_tree*>> subtrees_;
};

// "io": "Commit tidak valid: <error>" or
// "Tree commit tidak terbaca dari object database: <error>".
SnapshotResult<CommitTreeSource> open_commit_tree(git_repository* repository, std::string_view commit_id);

// A source over a checked-out directory (no checks at construction).
class WorkingTreeSource final : public SnapshotSource {
 public:
  explicit WorkingTreeSource(std::filesystem::path root) : root_(std::move(root)) {}

  bool photo_available(std::string_view path) const override;
  std::string label() const override;
  SnapshotResult<FileBytes> read_bytes(std::string_view path, std::uint64_t limit) const override;
  const std::filesystem::path& root() const { return root_; }

 protected:
  void after_parse(std::string_view path, std::uint64_t size, double parse_ms) const override;

 private:
  std::filesystem::path root_;
};

// The bytes of a participant photo for the photo view, or nothing. The path
// is checked by the path rules ("photos", "Path foto"); the file is opened
// without following a final symbolic link, must be a regular file of at most
// kPhotoLimit bytes whose real path lies under the root's real path, and is
// read through the same descriptor.
std::optional<std::string> read_photo_file(const std::filesystem::path& root, std::string_view photo_path);

// A failure not yet turned into a SnapshotError (nothing logged yet): the
// streaming parsers keep the first one until the document is complete.
struct SnapshotFailure {
  std::string category;
  std::string message;
  SnapshotError raise() const { return SnapshotError(category, message); }
};

// The path rules without building the error.
std::expected<std::string, SnapshotFailure> repository_path_rule(std::string_view path, std::string_view dir,
                                                                 std::string_view label);

// The path rules for paths named inside snapshot files (category "path"):
// "<label> kosong.", "<label> memuat pemisah path yang tidak diizinkan.",
// "<label> mencoba keluar dari direktori repository.",
// "<label> harus berada di dalam direktori <dir>/.". Returns the normalised
// relative path.
SnapshotResult<std::string> check_repository_path(std::string_view path, std::string_view dir,
                                                  std::string_view label);

// The revision rule ("manifest"): "<file> tidak memuat revision.",
// "<file>: revision terlalu panjang.", "<file>: revision memuat karakter
// yang tidak diizinkan.". Returns the trimmed revision.
SnapshotResult<std::string> check_revision(const JsonScalar& revision, std::string_view file);
SnapshotResult<std::string> check_revision(const nlohmann::json& object, std::string_view file);

struct SnapshotManifest;
// Schema version equal to the manifest's ("schema"), then the revision rule,
// then the revision equal to the manifest's ("manifest").
SnapshotStatus check_schema_version(const JsonScalar& schema_version, const JsonScalar& revision,
                                    std::string_view file, const SnapshotManifest& manifest);
SnapshotStatus check_schema_version(const nlohmann::json& object, std::string_view file,
                                    const SnapshotManifest& manifest);

// A schemaVersion value: a non-negative integer not above 4294967295.
std::optional<std::uint32_t> schema_version_of(const JsonScalar& value);

// counts.<name>: an integer 0 … 2^64−1 written without fraction or exponent;
// else "counts", "counts.<name> hilang atau bukan bilangan bulat non-negatif.".
SnapshotResult<std::uint64_t> read_manifest_count(const nlohmann::json& counts, std::string_view name);

// Integers give their decimal text, strings their trimmed text (nothing
// when empty), anything else nothing.
std::optional<std::string> json_id_text(const JsonScalar& value);
std::optional<std::string> json_id_text(const nlohmann::json* value);

// Up to 10 texts joined with ", "; more: the first 10 and ", … (+<rest> lagi)".
std::string join_limited_list(const std::vector<std::string>& texts);
std::string join_limited_list(const std::vector<std::string_view>& texts);

// The debug form of an optional text: None, or Some("…") with the text in
// double quotes, escaped as \t, \r, \n, \\, \", \0 and \u{<hex>} for the other
// control characters (below U+0020, U+007F … U+009F); every other
// character, non-ASCII ones included, as it is.
std::string debug_optional(const std::optional<std::string>& value);

}  // namespace gate
