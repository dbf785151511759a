#pragma once
// Writes access-sync snapshots for tests and benchmarks: the files of a
// snapshot described by a SnapshotSpec (gates, participants, credentials,
// ACL files, photos, manifest counts computed or overridden), malformed
// variants by editing the rendered files, and real git commits (blobs and
// trees written straight into the object database) or a plain working tree.
//
//   SnapshotSpec spec = small_snapshot();          // 2 gates, 3 participants
//   SnapshotFiles files = render_snapshot(spec);
//   files.edit_json("gates.json", [](nlohmann::json& j) { j["gates"][0]["qrSupported"] = "true"; });
//   SnapshotRepo repo = SnapshotRepo::init(dir / "repo");
//   std::string commit = repo.commit(files);
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct git_repository;
struct git_odb_backend;

namespace gate::test {

struct GateSpec {
  std::string id;
  std::optional<std::string> code;
  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> mode;
  bool active = true;
  bool qr_supported = false;
  bool show_roster = true;
  bool show_accommodation = true;
};

struct ParticipantSpec {
  std::string id;
  std::string name;
  std::optional<std::string> category;
  std::optional<std::string> position;
  std::optional<std::string> origin;
  std::optional<std::string> entity_id;
  std::optional<std::string> accommodation;
  std::optional<std::string> photo;  // path written in peserta.json, e.g. "photos/P1.jpg"
  std::vector<std::string> rfid;     // written as a string when one, an array when more
  std::vector<std::string> qr;
};

struct AclEntrySpec {
  std::string credential;
  std::string participant_id;
  std::string type = "rfid";
};

struct AclSpec {
  std::vector<AclEntrySpec> entries;
  std::optional<std::vector<std::string>> members;  // absent: no members key
};

struct SnapshotSpec {
  std::string revision = "rev-0001";
  std::uint32_t schema_version = 1;
  std::string generated_at = "2024-05-01T08:00:00Z";
  std::vector<GateSpec> gates;
  std::vector<ParticipantSpec> participants;
  std::map<std::string, AclSpec> acls;  // by gate id; active gates without one get an empty ACL
  // Photo files written for declared photos, unless listed here.
  std::vector<std::string> missing_photos;
  std::size_t photo_bytes = 64;
  // Photos of random bytes (as incompressible as real pictures) instead of
  // their path repeated.
  bool photo_noise = false;
  // Manifest counts: computed from the content unless overridden.
  std::optional<std::uint64_t> count_participants, count_gates, count_photos, count_credentials, count_acl_entries;
};

// One entry of a snapshot tree.
struct TreeFile {
  enum class Kind { Blob, Symlink, Gitlink };
  Kind kind = Kind::Blob;
  std::string bytes;  // blob content, link target, or the gitlink's commit id
};

class SnapshotFiles {
 public:
  std::map<std::string, TreeFile> files;  // relative path → entry

  void set(const std::string& path, std::string bytes) { files[path] = TreeFile{TreeFile::Kind::Blob, std::move(bytes)}; }
  void set_json(const std::string& path, const nlohmann::json& value) { set(path, value.dump(2)); }
  void symlink(const std::string& path, std::string target) {
    files[path] = TreeFile{TreeFile::Kind::Symlink, std::move(target)};
  }
  void gitlink(const std::string& path, std::string commit_id) {
    files[path] = TreeFile{TreeFile::Kind::Gitlink, std::move(commit_id)};
  }
  // Replaces a file by a directory holding one file.
  void make_directory(const std::string& path) {
    files.erase(path);
    set(path + "/placeholder.txt", "x");
  }
  void remove(const std::string& path) { files.erase(path); }
  const std::string& bytes(const std::string& path) const { return files.at(path).bytes; }
  // Parses a blob, lets `edit` change it and writes it back.
  void edit_json(const std::string& path, const std::function<void(nlohmann::json&)>& edit);
};

// A small consistent snapshot: gates G1 ("Gerbang Utama", configured in
// tests) and G2 ("Aula"), participants P1..P3 with rfid/qr credentials and
// photos, G1's ACL naming P1 and P2, G2's naming P3.
SnapshotSpec small_snapshot();

// A generated snapshot of any size: participants P000001…, each with one rfid
// and one qr credential and (for the first `photos`) a photo; `gates` gates
// G01…; the configured gate G01's ACL holds the rfid credential of every one
// of the first `configured_acl` participants (members: the same ids); every
// other gate lists `other_members` members and their qr credentials, the
// participants chosen round-robin. With `both_credentials`, every gate's ACL
// (the configured one too) lists the rfid and the qr credential of each
// participant it names, as an event that gives every gate its cards does.
struct GeneratedSpec {
  std::size_t participants = 1000;
  std::size_t gates = 4;
  std::size_t configured_acl = 1000;
  std::size_t other_members = 100;
  std::size_t photos = 100;
  std::size_t photo_bytes = 64;
  bool photo_noise = false;
  bool both_credentials = false;
};
SnapshotSpec generated_snapshot(const GeneratedSpec& spec);

// The manifest counts validation will find for this spec.
nlohmann::json computed_counts(const SnapshotSpec& spec);

// Renders every file: meta.json, gates.json, peserta.json, acl/<id>.json
// for each active gate and the declared photos.
SnapshotFiles render_snapshot(const SnapshotSpec& spec);

// Writes the files as a directory (a checked-out working tree).
void write_working_tree(const SnapshotFiles& files, const std::filesystem::path& root);

// How a SnapshotRepo stores the objects it writes: one loose file per
// object, or (as a clone holds what it fetched) one pack file per commit or
// tree written, indexed like a fetched pack.
enum class ObjectStorage { Loose, Packed };

// A git repository (created or opened) that receives snapshot commits.
class SnapshotRepo {
 public:
  static SnapshotRepo init(const std::filesystem::path& path, bool bare = false,
                           ObjectStorage storage = ObjectStorage::Loose);
  static SnapshotRepo open(const std::filesystem::path& path, ObjectStorage storage = ObjectStorage::Loose);
  SnapshotRepo(SnapshotRepo&& other) noexcept;
  SnapshotRepo& operator=(SnapshotRepo&& other) noexcept;
  SnapshotRepo(const SnapshotRepo&) = delete;
  SnapshotRepo& operator=(const SnapshotRepo&) = delete;
  ~SnapshotRepo();

  // Writes the files as blobs and trees and commits them on top of `ref`'s
  // commit (when it exists), moving `ref`. Returns the commit id (40 hex).
  std::string commit(const SnapshotFiles& files, const std::string& message = "snapshot",
                     const std::string& ref = "refs/heads/main");
  // The tree id (40 hex) of the files, without a commit.
  std::string write_tree(const SnapshotFiles& files);
  // Checks the commit out into the working tree (non-bare repositories),
  // detached HEAD.
  void checkout(const std::string& commit_id);

  git_repository* handle() const { return repo_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  SnapshotRepo(git_repository* repo, std::filesystem::path path, ObjectStorage storage);
  std::string write_tree_objects(const SnapshotFiles& files);
  // Packed storage: writes the objects reachable from `root_id` (a commit
  // or a tree), queued in memory, as one pack indexed like a fetched one.
  void flush_pack(const std::string& root_id, bool is_commit);
  git_repository* repo_ = nullptr;
  std::filesystem::path path_;
  git_odb_backend* mempack_ = nullptr;  // owned by the repository's object database
};

// libgit2 initialised for the process (idempotent).
void ensure_libgit2();

}  // namespace gate::test
