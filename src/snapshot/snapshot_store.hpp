#pragma once
// Internal storage of a snapshot's tables: every text in one arena, records
// referring to it by offset, and open-addressing indexes of record numbers;
// the store while validation fills it, and the tables' access to it.
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "snapshot/decision_records.hpp"
#include "snapshot/snapshot_source.hpp"

namespace gate::snapshot_detail {

struct TextRef {
  static constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t offset = 0;
  std::uint32_t length = kAbsent;
  bool present() const { return length != kAbsent; }
};

struct StoredParticipant {
  TextRef id, name, category, position, origin, entity_id, accommodation, photo;
  bool photo_available = false;
};

struct StoredAcl {
  TextRef credential;
  std::uint32_t participant = 0;  // index into participants
  CredentialType type = CredentialType::Rfid;
};

struct StoredOwner {
  TextRef credential;
  std::uint32_t participant = 0;
};

struct StoredOther {
  TextRef credential;
  TextRef participant;     // may be absent
  std::uint32_t labels = 0;  // index into label_sets
};

namespace hash_detail {
__extension__ typedef unsigned __int128 Wide;
inline std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline std::uint64_t load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const Wide r = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}
}  // namespace hash_detail

// A multiply-mix hash of the whole text (short keys: a few loads and two
// multiplications, inlined), folded to the 32 bits the indexes keep.
inline std::uint32_t text_hash(std::string_view text) {
  using namespace hash_detail;
  constexpr std::uint64_t k0 = 0xa0761d6478bd642full;
  constexpr std::uint64_t k1 = 0xe7037ed1a0b428dbull;
  const char* p = text.data();
  const std::size_t n = text.size();
  std::uint64_t seed = k0 ^ n;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (n <= 16) {
    if (n >= 4) {
      const std::size_t step = (n >> 3) << 2;
      a = (load32(p) << 32) | load32(p + step);
      b = (load32(p + n - 4) << 32) | load32(p + n - 4 - step);
    } else if (n > 0) {
      a = (static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
          (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n >> 1])) << 8) |
          static_cast<unsigned char>(p[n - 1]);
    }
  } else {
    std::size_t i = n;
    while (i > 16) {
      seed = mix(load64(p) ^ k1, load64(p + 8) ^ seed);
      p += 16;
      i -= 16;
    }
    a = load64(p + i - 16);
    b = load64(p + i - 8);
  }
  const std::uint64_t h = mix(k1 ^ n, mix(a ^ k1, b ^ seed));
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// Open addressing with linear probing; a slot holds the key's 32-bit hash
// and the record number + 1 (0 = empty). Keys are read back from the records.
class FlatIndex {
 public:
  void reserve(std::size_t n) {
    std::size_t want = 16;
    while (want * 3 < n * 4 + 4) want <<= 1;
    if (want > slots_.size()) rehash(want);
  }
  std::size_t size() const { return count_; }
  // Starts loading the slot a lookup of `hash` probes first: batch loops
  // issue it some keys ahead, so the table's cache misses overlap.
  void prefetch(std::uint32_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }
  void clear() {
    slots_.clear();
    count_ = 0;
  }

  template <class KeyAt>
  std::optional<std::uint32_t> find(std::string_view key, std::uint32_t hash, KeyAt&& key_at) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) return std::nullopt;
      if (static_cast<std::uint32_t>(slot >> 32) == hash) {
        const std::uint32_t value = static_cast<std::uint32_t>(slot) - 1;
        if (key_at(value) == key) return value;
      }
    }
  }

  // The record number of the key, or `value` after inserting it: one probe
  // sequence for a lookup that usually misses.
  template <class KeyAt>
  std::uint32_t find_or_insert(std::string_view key, std::uint32_t hash, std::uint32_t value, KeyAt&& key_at) {
    if ((count_ + 1) * 4 > slots_.size() * 3) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = slots_[i];
      if (slot == 0) {
        slots_[i] = (static_cast<std::uint64_t>(hash) << 32) | (static_cast<std::uint64_t>(value) + 1);
        ++count_;
        return value;
      }
      if (static_cast<std::uint32_t>(slot >> 32) == hash) {
        const std::uint32_t existing = static_cast<std::uint32_t>(slot) - 1;
        if (key_at(existing) == key) return existing;
      }
    }
  }

  // The key must be absent.
  void insert(std::uint32_t hash, std::uint32_t value) {
    if ((count_ + 1) * 4 > slots_.size() * 3) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    place(hash, value);
    ++count_;
  }

 private:
  void place(std::uint32_t hash, std::uint32_t value) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = (static_cast<std::uint64_t>(hash) << 32) | (static_cast<std::uint64_t>(value) + 1);
  }
  void rehash(std::size_t capacity) {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(capacity, 0);
    for (const std::uint64_t slot : old) {
      if (slot != 0) place(static_cast<std::uint32_t>(slot >> 32), static_cast<std::uint32_t>(slot) - 1);
    }
  }

  std::vector<std::uint64_t> slots_;
  std::size_t count_ = 0;
};

struct Store {
  std::string arena;

  std::vector<StoredParticipant> participants;
  FlatIndex participant_index;
  FlatIndex entity_index;  // first participant (file order) with that entityId

  std::vector<StoredAcl> acl;
  FlatIndex acl_index;
  std::vector<std::string_view> acl_participant_ids;  // sorted, distinct
  std::vector<std::uint32_t> acl_by_participant;     // acl records by (participant, type, credential)

  std::vector<StoredOwner> owners;
  FlatIndex owner_index;

  std::vector<StoredOther> others;
  FlatIndex other_index;
  std::vector<std::vector<std::string>> label_sets;

  std::string_view text(TextRef ref) const {
    return ref.present() ? std::string_view(arena.data() + ref.offset, ref.length) : std::string_view();
  }
  std::optional<std::string_view> optional_text(TextRef ref) const {
    if (!ref.present()) return std::nullopt;
    return text(ref);
  }
  // Appends a text to the arena; false when the arena would outgrow its
  // 32-bit offsets.
  bool add(std::string_view value, TextRef& out) {
    if (arena.size() + value.size() >= TextRef::kAbsent) return false;
    out.offset = static_cast<std::uint32_t>(arena.size());
    out.length = static_cast<std::uint32_t>(value.size());
    arena.append(value);
    return true;
  }

  std::optional<std::uint32_t> find_participant(std::string_view id) const {
    return participant_index.find(id, text_hash(id),
                                  [this](std::uint32_t i) { return text(participants[i].id); });
  }
  std::optional<std::uint32_t> find_entity(std::string_view id) const {
    return entity_index.find(id, text_hash(id),
                             [this](std::uint32_t i) { return text(participants[i].entity_id); });
  }
  std::optional<std::uint32_t> find_acl(std::string_view credential) const {
    return acl_index.find(credential, text_hash(credential),
                          [this](std::uint32_t i) { return text(acl[i].credential); });
  }
  std::optional<std::uint32_t> find_owner(std::string_view credential) const {
    return owner_index.find(credential, text_hash(credential),
                            [this](std::uint32_t i) { return text(owners[i].credential); });
  }
  std::optional<std::uint32_t> find_other(std::string_view credential) const {
    return other_index.find(credential, text_hash(credential),
                            [this](std::uint32_t i) { return text(others[i].credential); });
  }
};

// The store while validation fills it, with the first failure met (kept
// until the document it came from is known to be complete).
struct StoreBuilder {
  std::shared_ptr<Store> store = std::make_shared<Store>();
  std::optional<SnapshotFailure> failure;
  bool overflow = false;

  void fail(std::string category, std::string message) {
    if (!failure) failure = SnapshotFailure{std::move(category), std::move(message)};
  }
  TextRef add(std::string_view text) {
    TextRef ref;
    if (!store->add(text, ref)) {
      overflow = true;
      fail("internal", "Snapshot terlalu besar untuk diindeks.");
      ref = TextRef{0, 0};
    }
    return ref;
  }
};

}  // namespace gate::snapshot_detail

namespace gate {

// Hands a finished store to the tables (tables.hpp) that read it.
struct SnapshotTablesAccess {
  template <class Table>
  static void set(Table& table, std::shared_ptr<const snapshot_detail::Store> store) {
    table.store_ = std::move(store);
  }
};

}  // namespace gate
