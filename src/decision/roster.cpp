#include "decision/roster.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <iterator>
#include <mutex>

#include "state/app_state.hpp"
#include "platform/json.hpp"
#include "snapshot/snapshot.hpp"
#include "sync/startup_tree_check.hpp"

namespace gate {

namespace {

// The roster of the last snapshot asked for, and its JSON text once someone
// asked for that. The weak reference makes a snapshot that has been released
// (and whose address may be reused by a newer one) never match. Both forms
// always belong to the snapshot the reference names.
struct RosterCache {
  std::mutex mutex;
  std::weak_ptr<const ActiveSnapshot> snapshot;
  GateRoster roster;
  GateRosterJson json;
};

RosterCache& roster_cache() {
  static RosterCache cache;
  return cache;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

nlohmann::ordered_json to_json(const RosterEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["peserta_id"] = entry.peserta_id;
  out["name"] = entry.name;
  out["category"] = json_or_null(entry.category);
  out["position"] = json_or_null(entry.position);
  out["origin"] = json_or_null(entry.origin);
  out["accommodation"] = json_or_null(entry.accommodation);
  out["photo_available"] = entry.photo_available;
  out["card_bound"] = entry.card_bound;
  return out;
}

nlohmann::ordered_json roster_to_json(const std::vector<RosterEntry>& roster) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  out.get_ref<nlohmann::ordered_json::array_t&>().reserve(roster.size());
  for (const auto& entry : roster) out.push_back(to_json(entry));
  return out;
}

std::optional<RosterEntry> roster_entry_for(const ActiveSnapshot& snapshot, const std::vector<std::string_view>& bound,
                                            std::string_view participant_id) {
  const auto p = snapshot.participants.find(participant_id);
  if (!p) return std::nullopt;
  ParticipantPreview preview = participant_preview(*p);
  return RosterEntry{std::move(preview.peserta_id),
                     std::move(preview.name),
                     std::move(preview.category),
                     std::move(preview.position),
                     std::move(preview.origin),
                     std::move(preview.accommodation),
                     preview.photo_available,
                     std::binary_search(bound.begin(), bound.end(), participant_id)};
}

std::vector<RosterEntry> build_gate_roster(const ActiveSnapshot& snapshot) {
  // Both lists are sorted by bytes with each id once; their merge is the
  // sorted union.
  const std::vector<std::string_view>& bound = snapshot.acl.participant_ids();
  const std::vector<std::string_view>& members = snapshot.members;
  std::vector<std::string_view> ids;
  ids.reserve(bound.size() + members.size());
  std::set_union(bound.begin(), bound.end(), members.begin(), members.end(), std::back_inserter(ids));
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  std::vector<RosterEntry> roster;
  roster.reserve(ids.size());
  for (const auto id : ids) {
    if (auto entry = roster_entry_for(snapshot, bound, id)) roster.push_back(std::move(*entry));
  }
  return roster;
}

namespace {

// The slot's snapshot, taken under its lock; readers then work on their own
// reference to the immutable snapshot.
Expected<std::shared_ptr<const ActiveSnapshot>> active_snapshot_of(const AppState& state) {
  auto slot = state.snapshot->lock();
  if (!slot) return fail(slot.error());
  return slot->get().snapshot;
}

// Keys the cache to `snapshot`, dropping the forms of any other one.
void key_cache(RosterCache& cache, const std::shared_ptr<const ActiveSnapshot>& snapshot) {
  if (cache.snapshot.lock() == snapshot) return;
  cache.snapshot = snapshot;
  cache.roster.reset();
  cache.json.reset();
}

GateRoster cached_roster(const std::shared_ptr<const ActiveSnapshot>& snapshot) {
  RosterCache& cache = roster_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.snapshot.lock() == snapshot && cache.roster) return cache.roster;
  }
  // The snapshot is immutable and held here, so the build needs no lock.
  GateRoster roster = std::make_shared<const std::vector<RosterEntry>>(build_gate_roster(*snapshot));
  std::lock_guard lock(cache.mutex);
  key_cache(cache, snapshot);
  if (!cache.roster) cache.roster = roster;
  return roster;
}

}  // namespace

Expected<GateRoster> get_gate_roster(const AppState& state) {
  auto snapshot = active_snapshot_of(state);
  if (!snapshot) return fail(snapshot.error());
  if (!*snapshot) return GateRoster(std::make_shared<const std::vector<RosterEntry>>());
  return cached_roster(*snapshot);
}

Expected<GateRosterJson> get_gate_roster_json(const AppState& state) {
  auto snapshot = active_snapshot_of(state);
  if (!snapshot) return fail(snapshot.error());
  if (!*snapshot) return GateRosterJson(std::make_shared<const std::string>("[]"));

  RosterCache& cache = roster_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.snapshot.lock() == *snapshot && cache.json) return cache.json;
  }
  const GateRoster roster = cached_roster(*snapshot);
  GateRosterJson json = std::make_shared<const std::string>(dump_compact(roster_to_json(*roster)));
  std::lock_guard lock(cache.mutex);
  key_cache(cache, *snapshot);
  if (!cache.roster) cache.roster = roster;
  if (!cache.json) cache.json = json;
  return json;
}

std::string_view photo_media_type(std::string_view photo_path) {
  const auto slash = photo_path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? photo_path : photo_path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string_view ext = name.substr(dot + 1);
  if (equals_ignoring_ascii_case(ext, "png")) return "image/png";
  if (equals_ignoring_ascii_case(ext, "gif")) return "image/gif";
  if (equals_ignoring_ascii_case(ext, "jpg") || equals_ignoring_ascii_case(ext, "jpeg")) return "image/jpeg";
  if (equals_ignoring_ascii_case(ext, "webp")) return "image/webp";
  return "application/octet-stream";
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  if (bytes.empty()) return out;
  // EVP_EncodeBlock takes an int length: encode in chunks of whole triples.
  constexpr std::size_t kChunk = 3 * (1u << 20);
  out.resize(4 * ((bytes.size() + 2) / 3) + 1);
  std::size_t written = 0;
  for (std::size_t pos = 0; pos < bytes.size(); pos += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - pos);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        reinterpret_cast<const unsigned char*>(bytes.data() + pos),
                                                        static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

Expected<std::optional<std::string>> get_participant_photo(const AppState& state, std::string_view peserta_id) {
  std::string photo_path;
  {
    auto slot = state.snapshot->lock();
    if (!slot) return fail(slot.error());
    const auto& snapshot = slot->get().snapshot;
    if (!snapshot) return std::optional<std::string>();
    const auto participant = snapshot->participants.find(peserta_id);
    if (!participant || !participant->photo || !participant->photo_available) return std::optional<std::string>();
    photo_path = std::string(*participant->photo);
  }
  auto dir = access_sync_dir(state);
  if (!dir) return fail(dir.error());
  // Right after a start the working tree may not be the snapshot's commit
  // yet: until the start-up has checked it, the commit's tree is read
  // (unless a pass has activated another commit since, checking it out).
  auto unchecked = state.working_tree->unchecked_commit();
  if (unchecked && !active_commit_is(state, *unchecked)) unchecked.reset();
  const auto bytes = unchecked ? read_photo_from_commit(*dir, *unchecked, photo_path)
                               : read_photo_file(*dir / "repository", photo_path);
  if (!bytes) return std::optional<std::string>();
  std::string url = "data:";
  url += photo_media_type(photo_path);
  url += ";base64,";
  url += base64_encode(*bytes);
  return std::optional<std::string>(std::move(url));
}

}  // namespace gate
