/*
 * Turns a description of a snapshot into its JSON and photo files, then stores them as a plain
 * directory or as git trees and commits. The JSON is assembled by hand from small append helpers,
 * so member order and layout are fixed by the code and invalid combinations can be written on
 * purpose. Specs are rendered to a map of paths and contents, which a test may edit before it is
 * written out. In packed mode git objects collect in memory first, and each tree or commit written
 * is then flushed as one pack.
 */
#include "support/git/snapshot_builder.hpp"

#include <git2.h>
#include <git2/sys/mempack.h>
#include <git2/sys/odb_backend.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace gate::test {

namespace fs = std::filesystem;

namespace {

// libgit2 reports errors as negative values; zero and positive results pass. Call it only after
// releasing whatever the throw would leak.
void check(int rc, const char* what) {
  if (rc < 0) {
    const git_error* e = git_error_last();
    throw std::runtime_error(std::string(what) + ": " + (e != nullptr ? e->message : "unknown"));
  }
}

void append_escaped(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += '"';
}

// `first` belongs to the object being written: the caller sets it to true at each opening brace,
// and the first member clears it, so commas fall only between members.
void member(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ", ";
  first = false;
  append_escaped(out, key);
  out += ": ";
}

// An absent value leaves the whole member out; it is not written as null.
void optional_member(std::string& out, bool& first, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  member(out, first, key);
  append_escaped(out, *v);
}

// No values leave the member out, one is written as a plain string and several as an array.
// computed_counts() depends on this difference.
void credential_member(std::string& out, bool& first, std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) return;
  member(out, first, key);
  if (values.size() == 1) {
    append_escaped(out, values[0]);
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    append_escaped(out, values[i]);
  }
  out += ']';
}

// Leaves the object open after a trailing comma, so the caller must add at least one member and
// the closing brace.
std::string envelope_head(const SnapshotSpec& spec) {
  std::string out = "{\n  \"schemaVersion\": " + std::to_string(spec.schema_version) + ",\n  \"revision\": ";
  append_escaped(out, spec.revision);
  out += ",\n";
  return out;
}

// The result is exactly `size` bytes long in both modes, and differs by path as long as the size
// leaves room for the path.
std::string photo_bytes_for(const std::string& path, std::size_t size, bool noise) {
  std::string bytes = "PHOTO:" + path + ":";
  if (!noise) {
    // Pads first, then cuts. For photos/P1.jpg the prefix has 20 bytes: size 30 adds ten x's, and
    // size 10 leaves "PHOTO:phot".
    bytes.resize(std::max(size, bytes.size()), 'x');
    bytes.resize(size);
    return bytes;
  }
  // The same bytes for the same path every time (xorshift seeded by it).
  std::uint64_t state = std::hash<std::string>{}(path) | 1;
  while (bytes.size() < size) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Takes the state's eight bytes from the lowest up and stops in the middle of a word once the
    // size is reached.
    for (int i = 0; i < 8 && bytes.size() < size; ++i) bytes.push_back(static_cast<char>(state >> (8 * i)));
  }
  bytes.resize(size);
  return bytes;
}

// Widens but never cuts: 7 at width 2 gives "07", while 100 stays "100".
std::string pad_number(std::size_t n, int width) {
  std::string s = std::to_string(n);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
  return s;
}

}  // namespace

void ensure_libgit2() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

// The edit works on a parsed copy, so one that throws leaves the stored bytes as they were. Bytes
// that are not valid JSON make the parse throw.
void SnapshotFiles::edit_json(const std::string& path, const std::function<void(nlohmann::json&)>& edit) {
  nlohmann::json value = nlohmann::json::parse(files.at(path).bytes);
  edit(value);
  set_json(path, value);
}

// The three participants differ on purpose in what they lack: P2 has no QR code or accommodation,
// and P3 has no category, position, entity or photo. That makes five credentials and two photos.
// QR-0003 belongs to P3 but stands in no gate's list.
SnapshotSpec small_snapshot() {
  SnapshotSpec spec;
  spec.gates = {GateSpec{"G1", "GU", "Gerbang Utama", "entrance", "checkin_checkout", true, true},
                GateSpec{"G2", "AU", "Aula", "hall", "checkin_only", true, false}};
  spec.participants = {
      ParticipantSpec{"P1", "Ani Lestari", "wilayah", "Ketua", "Bandung", "E1", "Hotel A", "photos/P1.jpg",
                      {"RFID-0001"}, {"QR-0001"}},
      ParticipantSpec{"P2", "Budi Santoso", "wilayah", "Anggota", "Jakarta", "E2", std::nullopt, "photos/P2.png",
                      {"RFID-0002"}, {}},
      ParticipantSpec{"P3", "Citra Dewi", std::nullopt, std::nullopt, "Surabaya", std::nullopt, std::nullopt,
                      std::nullopt, {"RFID-0003"}, {"QR-0003"}},
  };
  spec.acls["G1"] = AclSpec{{{"RFID-0001", "P1", "rfid"}, {"QR-0001", "P1", "qr"}, {"RFID-0002", "P2", "rfid"}},
                            std::vector<std::string>{"P1", "P2"}};
  spec.acls["G2"] = AclSpec{{{"RFID-0003", "P3", "rfid"}}, std::vector<std::string>{"P3"}};
  return spec;
}

// Everything follows from the numbers in `g`, with no randomness, so equal input gives an equal
// snapshot.
SnapshotSpec generated_snapshot(const GeneratedSpec& g) {
  SnapshotSpec spec;
  spec.photo_bytes = g.photo_bytes;
  spec.photo_noise = g.photo_noise;
  spec.gates.reserve(g.gates);
  for (std::size_t i = 1; i <= g.gates; ++i) {
    GateSpec gate;
    gate.id = "G" + pad_number(i, 2);
    gate.code = "K" + pad_number(i, 2);
    gate.name = "Gerbang " + std::to_string(i);
    gate.type = i == 1 ? "entrance" : "session";
    gate.mode = "checkin_checkout";
    gate.qr_supported = i % 2 == 1;
    spec.gates.push_back(std::move(gate));
  }
  spec.participants.reserve(g.participants);
  for (std::size_t i = 1; i <= g.participants; ++i) {
    // The padded number goes into each identifier, which keeps them unique: participant 7 is
    // P000007 with the card 04A1000007F6 and the code QR-P000007-7c1e.
    const std::string n = pad_number(i, 6);
    ParticipantSpec p;
    p.id = "P" + n;
    p.name = "Peserta Nomor " + std::to_string(i) + " Contoh";
    p.category = i % 3 == 0 ? "panitia" : "wilayah";
    p.position = "Anggota";
    p.origin = "Kabupaten Contoh " + std::to_string(i % 500);
    p.entity_id = "E" + n;
    p.accommodation = "Hotel " + std::to_string(i % 20) + " Kamar " + std::to_string(i % 300);
    // The first g.photos participants get a photo; a number above the participant count simply
    // gives everyone one.
    if (i <= g.photos) p.photo = "photos/P" + n + ".jpg";
    p.rfid = {"04A1" + n + "F6"};
    p.qr = {"QR-P" + n + "-7c1e"};
    spec.participants.push_back(std::move(p));
  }
  if (g.gates > 0) {
    AclSpec& configured = spec.acls[spec.gates[0].id];
    // Makes the member list present though still empty; left unset, it would not be written at
    // all.
    configured.members.emplace();
    // The first gate takes participants from the start of the list, and no more than exist.
    const std::size_t n = std::min(g.configured_acl, g.participants);
    configured.entries.reserve(g.both_credentials ? 2 * n : n);
    configured.members->reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const ParticipantSpec& p = spec.participants[i];
      configured.entries.push_back(AclEntrySpec{p.rfid[0], p.id, "rfid"});
      if (g.both_credentials) configured.entries.push_back(AclEntrySpec{p.qr[0], p.id, "qr"});
      configured.members->push_back(p.id);
    }
    // Runs on across the gates and wraps round at the end. With five participants and three
    // members per gate, the second gate gets numbers 1, 2, 3 and the third gets 4, 5, 1.
    std::size_t next = 0;
    for (std::size_t k = 1; k < g.gates; ++k) {
      AclSpec& other = spec.acls[spec.gates[k].id];
      other.members.emplace();
      // The participant test also guards the remainder below against division by zero.
      for (std::size_t m = 0; m < g.other_members && g.participants > 0; ++m) {
        const ParticipantSpec& p = spec.participants[next++ % g.participants];
        // The reverse of the first gate: here the QR entry is always written and the RFID entry
        // depends on the option.
        if (g.both_credentials) other.entries.push_back(AclEntrySpec{p.rfid[0], p.id, "rfid"});
        other.entries.push_back(AclEntrySpec{p.qr[0], p.id, "qr"});
        other.members->push_back(p.id);
      }
    }
  }
  return spec;
}

// Counts what render_snapshot() will write, unless the spec overrides a number; an override lets
// meta.json disagree with the files.
nlohmann::json computed_counts(const SnapshotSpec& spec) {
  std::uint64_t photos = 0;
  std::uint64_t credentials = 0;
  for (const auto& p : spec.participants) {
    photos += p.photo ? 1 : 0;
    for (const auto* list : {&p.rfid, &p.qr}) {
      // A lone blank credential counts as none, but a list of two or more counts in full: {" "}
      // gives 0 and {" ", "A"} gives 2.
      if (list->size() == 1) {
        // a single credential is written as a string: counted when not blank
        credentials += (*list)[0].find_first_not_of(" \t\r\n") != std::string::npos ? 1 : 0;
      } else {
        credentials += list->size();
      }
    }
  }
  std::uint64_t gates = 0;
  std::uint64_t acl_entries = 0;
  for (const auto& g : spec.gates) {
    // Inactive gates get no ACL file, so neither they nor their entries are counted, though
    // gates.json still lists them.
    if (!g.active) continue;
    ++gates;
    const auto it = spec.acls.find(g.id);
    if (it == spec.acls.end()) continue;
    std::vector<std::string> names;
    for (const auto& e : it->second.entries) names.push_back(e.credential);
    // std::unique drops only neighbouring repeats, so the names must be sorted first. Entries A,
    // B, A count as 2, since a repeated credential is the same JSON key.
    std::sort(names.begin(), names.end());
    acl_entries += static_cast<std::uint64_t>(std::unique(names.begin(), names.end()) - names.begin());
  }
  nlohmann::json counts;
  counts["participants"] = spec.count_participants.value_or(spec.participants.size());
  counts["gates"] = spec.count_gates.value_or(gates);
  counts["photos"] = spec.count_photos.value_or(photos);
  counts["credentials"] = spec.count_credentials.value_or(credentials);
  counts["aclEntries"] = spec.count_acl_entries.value_or(acl_entries);
  return counts;
}

// Renders meta.json, gates.json, peserta.json, one ACL file per active gate and the photos. It
// does not check that they agree, so a spec can describe a broken snapshot.
SnapshotFiles render_snapshot(const SnapshotSpec& spec) {
  SnapshotFiles files;
  {
    const nlohmann::json counts = computed_counts(spec);
    std::string meta = envelope_head(spec);
    meta += "  \"generatedAt\": ";
    append_escaped(meta, spec.generated_at);
    meta += ",\n  \"counts\": " + counts.dump() + "\n}\n";
    files.set("meta.json", std::move(meta));
  }
  {
    std::string gates = envelope_head(spec);
    gates += "  \"gates\": [\n";
    for (std::size_t i = 0; i < spec.gates.size(); ++i) {
      const GateSpec& g = spec.gates[i];
      gates += "    {";
      bool first = true;
      member(gates, first, "id");
      append_escaped(gates, g.id);
      optional_member(gates, first, "code", g.code);
      optional_member(gates, first, "name", g.name);
      optional_member(gates, first, "type", g.type);
      optional_member(gates, first, "mode", g.mode);
      member(gates, first, "active");
      gates += g.active ? "true" : "false";
      member(gates, first, "aclFile");
      // The path is written for inactive gates too, although the loop further down makes no file
      // for them.
      append_escaped(gates, "acl/" + g.id + ".json");
      member(gates, first, "qrSupported");
      gates += g.qr_supported ? "true" : "false";
      member(gates, first, "showRoster");
      gates += g.show_roster ? "true" : "false";
      member(gates, first, "showAccommodation");
      gates += g.show_accommodation ? "true" : "false";
      gates += i + 1 < spec.gates.size() ? "},\n" : "}\n";
    }
    gates += "  ]\n}\n";
    files.set("gates.json", std::move(gates));
  }
  {
    std::string peserta = envelope_head(spec);
    // Only a size estimate to save reallocations; longer records still fit.
    peserta.reserve(spec.participants.size() * 300 + 256);
    peserta += "  \"participants\": [\n";
    for (std::size_t i = 0; i < spec.participants.size(); ++i) {
      const ParticipantSpec& p = spec.participants[i];
      peserta += "    {";
      bool first = true;
      member(peserta, first, "id");
      append_escaped(peserta, p.id);
      member(peserta, first, "name");
      append_escaped(peserta, p.name);
      optional_member(peserta, first, "category", p.category);
      optional_member(peserta, first, "position", p.position);
      optional_member(peserta, first, "origin", p.origin);
      optional_member(peserta, first, "entityId", p.entity_id);
      optional_member(peserta, first, "accommodation", p.accommodation);
      optional_member(peserta, first, "photo", p.photo);
      if (!p.rfid.empty() || !p.qr.empty()) {
        member(peserta, first, "credentials");
        peserta += '{';
        // The nested object needs its own flag, or its first member would start with a comma.
        bool inner = true;
        credential_member(peserta, inner, "rfid", p.rfid);
        credential_member(peserta, inner, "qr", p.qr);
        peserta += '}';
      }
      peserta += i + 1 < spec.participants.size() ? "},\n" : "}\n";
    }
    peserta += "  ]\n}\n";
    files.set("peserta.json", std::move(peserta));
  }
  for (const GateSpec& g : spec.gates) {
    if (!g.active) continue;
    // An active gate without an ACL in the spec still gets a file, with no credentials and an
    // empty member list. That differs from an AclSpec whose members are unset, where "members" is
    // left out. It is static so that the reference below can outlive the expression.
    static const AclSpec kEmpty{{}, std::vector<std::string>{}};
    const auto it = spec.acls.find(g.id);
    const AclSpec& acl = it == spec.acls.end() ? kEmpty : it->second;
    std::string out = envelope_head(spec);
    out.reserve(acl.entries.size() * 70 + 256);
    out += "  \"gateId\": ";
    append_escaped(out, g.id);
    out += ",\n  \"credentials\": {\n";
    for (std::size_t i = 0; i < acl.entries.size(); ++i) {
      const AclEntrySpec& e = acl.entries[i];
      out += "    ";
      append_escaped(out, e.credential);
      out += ": {\"participantId\": ";
      append_escaped(out, e.participant_id);
      out += ", \"type\": ";
      append_escaped(out, e.type);
      out += i + 1 < acl.entries.size() ? "},\n" : "}\n";
    }
    out += "  }";
    if (acl.members) {
      out += ",\n  \"members\": [";
      for (std::size_t i = 0; i < acl.members->size(); ++i) {
        if (i > 0) out += ", ";
        append_escaped(out, (*acl.members)[i]);
      }
      out += "]";
    }
    out += "\n}\n";
    files.set("acl/" + g.id + ".json", std::move(out));
  }
  for (const ParticipantSpec& p : spec.participants) {
    if (!p.photo) continue;
    // A photo listed as missing is still named in peserta.json and still counted; only its file is
    // left out.
    if (std::find(spec.missing_photos.begin(), spec.missing_photos.end(), *p.photo) != spec.missing_photos.end()) {
      continue;
    }
    files.set(*p.photo, photo_bytes_for(*p.photo, spec.photo_bytes, spec.photo_noise));
  }
  return files;
}

// Adds to whatever is under the root and removes nothing. Existing regular files are overwritten,
// but a symbolic link whose path already exists makes the call throw.
void write_working_tree(const SnapshotFiles& files, const fs::path& root) {
  fs::create_directories(root);
  for (const auto& [path, file] : files.files) {
    const fs::path full = root / path;
    fs::create_directories(full.parent_path());
    switch (file.kind) {
      case TreeFile::Kind::Blob: {
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out.write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + full.string());
        break;
      }
      case TreeFile::Kind::Symlink:
        fs::create_symlink(file.bytes, full);
        break;
      // A gitlink becomes an empty folder, as git leaves a submodule that has not been fetched.
      case TreeFile::Kind::Gitlink:
        fs::create_directories(full);
        break;
    }
  }
}

// ---------------------------------------------------------------- repository

SnapshotRepo::SnapshotRepo(git_repository* repo, fs::path path, ObjectStorage storage)
    : repo_(repo), path_(std::move(path)) {
  if (storage != ObjectStorage::Packed) return;
  // Writes are queued in memory and leave as one pack per commit.
  git_odb* odb = nullptr;
  git_odb_backend* backend = nullptr;
  int rc = git_repository_odb(&odb, repo_);
  if (rc == 0) rc = git_mempack_new(&backend);
  if (rc == 0) {
    // The high priority puts this backend ahead of the repository's own ones, so new objects land
    // in memory instead of as loose files.
    rc = git_odb_add_backend(odb, backend, 999);
    // Once added, the backend belongs to the object database; only a failed add leaves it to be
    // freed here.
    if (rc != 0) backend->free(backend);
  }
  if (odb != nullptr) git_odb_free(odb);
  // The destructor does not run when a constructor throws, so the repository must be freed before
  // check() can throw.
  if (rc != 0) git_repository_free(std::exchange(repo_, nullptr));
  check(rc, "adding the in-memory object store");
  // Borrowed, not owned: the backend is freed along with the object database, so the destructor
  // leaves it alone.
  mempack_ = backend;
}

SnapshotRepo SnapshotRepo::init(const fs::path& path, bool bare, ObjectStorage storage) {
  ensure_libgit2();
  git_repository* repo = nullptr;
  check(git_repository_init(&repo, path.c_str(), bare ? 1 : 0), "git_repository_init");
  return SnapshotRepo(repo, path, storage);
}

SnapshotRepo SnapshotRepo::open(const fs::path& path, ObjectStorage storage) {
  ensure_libgit2();
  git_repository* repo = nullptr;
  check(git_repository_open(&repo, path.c_str()), "git_repository_open");
  return SnapshotRepo(repo, path, storage);
}

// The source is left with null pointers, so its destructor frees nothing and the repository has
// one owner.
SnapshotRepo::SnapshotRepo(SnapshotRepo&& other) noexcept
    : repo_(std::exchange(other.repo_, nullptr)),
      path_(std::move(other.path_)),
      mempack_(std::exchange(other.mempack_, nullptr)) {}

SnapshotRepo& SnapshotRepo::operator=(SnapshotRepo&& other) noexcept {
  if (this != &other) {
    if (repo_ != nullptr) git_repository_free(repo_);
    repo_ = std::exchange(other.repo_, nullptr);
    path_ = std::move(other.path_);
    mempack_ = std::exchange(other.mempack_, nullptr);
  }
  return *this;
}

SnapshotRepo::~SnapshotRepo() {
  if (repo_ != nullptr) git_repository_free(repo_);
}

namespace {

// Holds pointers into the caller's SnapshotFiles, which must outlive the tree and stay unchanged
// while it is in use.
struct DirNode {
  std::map<std::string, const TreeFile*> files;
  std::map<std::string, DirNode> dirs;
};

// Writes subfolders before their parent, because a tree entry needs the id of the finished child.
// Insertion order does not matter, as the tree builder sorts the entries when it writes.
git_oid write_dir(git_repository* repo, git_odb* odb, const DirNode& dir) {
  git_treebuilder* builder = nullptr;
  check(git_treebuilder_new(&builder, repo, nullptr), "git_treebuilder_new");
  for (const auto& [name, sub] : dir.dirs) {
    const git_oid id = write_dir(repo, odb, sub);
    check(git_treebuilder_insert(nullptr, builder, name.c_str(), &id, GIT_FILEMODE_TREE), "insert tree");
  }
  for (const auto& [name, file] : dir.files) {
    git_oid id;
    git_filemode_t mode = GIT_FILEMODE_BLOB;
    if (file->kind == TreeFile::Kind::Gitlink) {
      // A gitlink's bytes hold the commit id in hex. Only the id enters the tree; no object is
      // stored for it.
      check(git_oid_fromstr(&id, file->bytes.c_str()), "gitlink id");
      mode = GIT_FILEMODE_COMMIT;
    } else {
      // A symbolic link is stored as a blob holding its target, and only the file mode sets it
      // apart from a regular file.
      check(git_odb_write(&id, odb, file->bytes.data(), file->bytes.size(), GIT_OBJECT_BLOB), "git_odb_write");
      if (file->kind == TreeFile::Kind::Symlink) mode = GIT_FILEMODE_LINK;
    }
    check(git_treebuilder_insert(nullptr, builder, name.c_str(), &id, mode), "insert blob");
  }
  git_oid tree;
  check(git_treebuilder_write(&tree, builder), "git_treebuilder_write");
  git_treebuilder_free(builder);
  return tree;
}

}  // namespace

// Moves the queued objects from memory to disk as one pack built from `root_id`. It does nothing
// when the repository was opened without packed storage.
void SnapshotRepo::flush_pack(const std::string& root_id, bool is_commit) {
  if (mempack_ == nullptr) return;
  git_oid root;
  check(git_oid_fromstr(&root, root_id.c_str()), "root id");
  git_packbuilder* builder = nullptr;
  check(git_packbuilder_new(&builder, repo_), "git_packbuilder_new");
  git_packbuilder_set_threads(builder, 0);
  git_buf pack = GIT_BUF_INIT;
  // Inserting a commit also brings in its whole tree, but not its parents, which have gone out in
  // packs of their own.
  int rc = is_commit ? git_packbuilder_insert_commit(builder, &root) : git_packbuilder_insert_tree(builder, &root);
  if (rc == 0) rc = git_packbuilder_write_buf(&pack, builder);
  git_packbuilder_free(builder);
  // The pack goes through the indexer, as a fetched pack does.
  git_odb* odb = nullptr;
  git_odb_writepack* writer = nullptr;
  git_indexer_progress stats{};
  // Each step runs only if the one before succeeded, while the cleanup below runs in either case;
  // the error is raised once everything is released.
  if (rc == 0) rc = git_repository_odb(&odb, repo_);
  if (rc == 0) rc = git_odb_write_pack(&writer, odb, nullptr, nullptr);
  if (rc == 0) rc = writer->append(writer, pack.ptr, pack.size, &stats);
  if (rc == 0) rc = writer->commit(writer, &stats);
  if (writer != nullptr) writer->free(writer);
  if (odb != nullptr) git_odb_free(odb);
  git_buf_dispose(&pack);
  check(rc, "writing the pack");
  // Must come last: it discards the objects in memory, which are the only copies until the pack
  // has been committed.
  check(git_mempack_reset(mempack_), "git_mempack_reset");
}

// Stores a tree that no commit or reference points to, so the pack is built from the tree itself.
std::string SnapshotRepo::write_tree(const SnapshotFiles& files) {
  std::string tree = write_tree_objects(files);
  flush_pack(tree, false);
  return tree;
}

// Does not flush, so that commit() can add its commit object and send everything out in one pack.
std::string SnapshotRepo::write_tree_objects(const SnapshotFiles& files) {
  DirNode root;
  for (const auto& [path, file] : files.files) {
    DirNode* node = &root;
    std::size_t pos = 0;
    // Walks down one folder per slash, creating nodes as needed: acl/G1.json becomes the file
    // G1.json in the node acl.
    for (;;) {
      const std::size_t slash = path.find('/', pos);
      if (slash == std::string::npos) {
        node->files[path.substr(pos)] = &file;
        break;
      }
      node = &node->dirs[path.substr(pos, slash - pos)];
      pos = slash + 1;
    }
  }
  git_odb* odb = nullptr;
  check(git_repository_odb(&odb, repo_), "git_repository_odb");
  const git_oid tree = write_dir(repo_, odb, root);
  git_odb_free(odb);
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &tree);
  return hex;
}

std::string SnapshotRepo::commit(const SnapshotFiles& files, const std::string& message, const std::string& ref) {
  const std::string tree_hex = write_tree_objects(files);
  git_oid tree_id;
  check(git_oid_fromstr(&tree_id, tree_hex.c_str()), "tree id");
  git_tree* tree = nullptr;
  check(git_tree_lookup(&tree, repo_, &tree_id), "git_tree_lookup");
  git_commit* parent = nullptr;
  git_oid parent_id;
  // A reference that does not exist yet means a first commit, which is then created with no
  // parents.
  if (git_reference_name_to_id(&parent_id, repo_, ref.c_str()) == 0) {
    check(git_commit_lookup(&parent, repo_, &parent_id), "parent lookup");
  }
  git_signature* sig = nullptr;
  // Name and time are fixed, so the same files, message and parent give the same commit id on
  // every run.
  check(git_signature_new(&sig, "Snapshot Builder", "builder@example.invalid", 1714550400, 0), "signature");
  git_oid commit_id;
  const git_commit* parents[] = {parent};
  // Also moves `ref` to the new commit, creating it if needed.
  check(git_commit_create(&commit_id, repo_, ref.c_str(), sig, sig, nullptr, message.c_str(), tree,
                          parent != nullptr ? 1 : 0, parents),
        "git_commit_create");
  git_signature_free(sig);
  if (parent != nullptr) git_commit_free(parent);
  git_tree_free(tree);
  if (!git_repository_is_bare(repo_)) {
    git_reference* head = nullptr;
    // HEAD may name a different branch from `ref` and then still has no commit; it is pointed at
    // `ref`. Once HEAD resolves to a commit, later calls leave it alone.
    if (git_repository_head_unborn(repo_) == 1) {
      git_reference_symbolic_create(&head, repo_, "HEAD", ref.c_str(), 1, nullptr);
      if (head != nullptr) git_reference_free(head);
    }
  }
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &commit_id);
  flush_pack(hex, true);
  return hex;
}

void SnapshotRepo::checkout(const std::string& commit_id) {
  git_oid id;
  check(git_oid_fromstr(&id, commit_id.c_str()), "commit id");
  git_commit* commit = nullptr;
  check(git_commit_lookup(&commit, repo_, &id), "git_commit_lookup");
  git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
  // Makes the working tree match the commit: local changes are overwritten and untracked files are
  // deleted.
  opts.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_REMOVE_UNTRACKED;
  const int rc = git_checkout_tree(repo_, reinterpret_cast<git_object*>(commit), &opts);
  git_commit_free(commit);
  check(rc, "git_checkout_tree");
  // git_checkout_tree changes files but not HEAD, so HEAD is moved separately, and only after the
  // files are in place.
  check(git_repository_set_head_detached(repo_, &id), "set_head_detached");
}

}  // namespace gate::test
