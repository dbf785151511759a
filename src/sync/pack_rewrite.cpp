#include "sync/pack_rewrite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "sync/git_handles.hpp"
#include "sync/pack_index.hpp"
#include "sync/reachable_objects.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr int kOfsDelta = 6;
constexpr int kRefDelta = 7;
constexpr std::size_t kStreamChunk = 1 << 20;

// A pack file read through a window of its bytes: the copy reads each pack
// mostly in order, so one read fetches many entries, and the bytes read
// stay the page cache's rather than becoming the process's own (as a
// mapping of the whole pack would).
class PackReader {
 public:
  static Expected<PackReader> open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(path.filename().string() + ": " + errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 32) {
      ::close(fd);
      return fail(path.filename().string() + ": bukan file pack");
    }
    return PackReader(fd, static_cast<std::uint64_t>(st.st_size));
  }
  PackReader(PackReader&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), size_(o.size_), window_(std::move(o.window_)), start_(o.start_) {}
  PackReader& operator=(PackReader&&) = delete;
  ~PackReader() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::uint64_t size() const { return size_; }

  // The `length` bytes at `offset` (within the file), valid until the next
  // call; none when they cannot be read.
  const unsigned char* at(std::uint64_t offset, std::size_t length) {
    if (offset > size_ || length > size_ - offset) return nullptr;
    if (offset < start_ || offset + length > start_ + window_.size()) {
      window_.resize(std::max<std::size_t>(length, std::min<std::uint64_t>(kWindow, size_ - offset)));
      std::size_t done = 0;
      while (done < window_.size()) {
        const ssize_t n = ::pread(fd_, window_.data() + done, window_.size() - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          window_.clear();
          return nullptr;
        }
        done += static_cast<std::size_t>(n);
      }
      start_ = offset;
    }
    return window_.data() + (offset - start_);
  }

 private:
  static constexpr std::size_t kWindow = 1 << 20;
  PackReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
  std::vector<unsigned char> window_;
  std::uint64_t start_ = 0;
};

// One stored form of an object in one of the clone's packs.
struct Form {
  std::uint32_t object = kNone;  // the reachable object it stores
  std::uint32_t pack = 0;
  std::uint64_t offset = 0;       // of the entry in its pack
  std::uint64_t length = 0;       // of the whole entry
  std::uint64_t size_field = 0;   // the header's size (of the delta, for a delta)
  std::uint32_t header_bytes = 0; // type and size, and the base's offset or id
  std::uint32_t base = kNone;     // a delta's base object, when it is reachable
  int type = 0;                   // 1-4 whole, 6 or 7 delta

  bool delta() const { return type == kOfsDelta || type == kRefDelta; }
};

// How one object goes into the new pack.
struct Placement {
  std::uint32_t form = kNone;  // index into the forms; none: compressed anew
  unsigned depth = 0;
  std::uint64_t new_offset = 0;
};

// Type, size and base of the entry at `offset`, which ends at `end`; false
// when it does not fit the entry's bounds.
bool parse_entry(PackReader& pack, std::uint64_t offset, std::uint64_t end, Form& form, std::uint64_t& base_offset,
                 git_oid& base_id) {
  constexpr std::uint64_t kLongestHeader = 10 + 10 + 20;
  const std::size_t n = static_cast<std::size_t>(std::min(kLongestHeader, end - offset));
  const unsigned char* p = pack.at(offset, n);
  if (p == nullptr) return false;
  std::size_t at = 0;
  unsigned c = p[at++];
  form.type = static_cast<int>((c >> 4) & 7);
  std::uint64_t size = c & 15;
  unsigned shift = 4;
  while ((c & 0x80) != 0) {
    if (at >= n || shift > 57) return false;
    c = p[at++];
    size += std::uint64_t{c & 0x7f} << shift;
    shift += 7;
  }
  form.size_field = size;
  if (form.type == kOfsDelta) {
    if (at >= n) return false;
    c = p[at++];
    std::uint64_t distance = c & 0x7f;
    while ((c & 0x80) != 0) {
      if (at >= n || distance > (std::numeric_limits<std::uint64_t>::max() >> 8)) return false;
      c = p[at++];
      distance = ((distance + 1) << 7) | (c & 0x7f);
    }
    if (distance == 0 || distance > offset) return false;
    base_offset = offset - distance;
  } else if (form.type == kRefDelta) {
    if (n - at < 20) return false;
    std::memcpy(base_id.id, p + at, 20);
    at += 20;
  } else if (form.type < 1 || form.type > 4) {
    return false;
  }
  form.header_bytes = static_cast<std::uint32_t>(at);
  return at < end - offset;
}

// The entry header of an object of `type` and `size`.
std::size_t encode_header(unsigned char* out, int type, std::uint64_t size) {
  std::size_t n = 0;
  unsigned char c = static_cast<unsigned char>((type << 4) | (size & 15));
  size >>= 4;
  while (size != 0) {
    out[n++] = c | 0x80;
    c = size & 0x7f;
    size >>= 7;
  }
  out[n++] = c;
  return n;
}

// A delta's base `distance` bytes before it, as an OFS_DELTA names it.
std::size_t encode_distance(unsigned char* out, std::uint64_t distance) {
  unsigned char buf[16];
  std::size_t pos = sizeof buf - 1;
  buf[pos] = distance & 0x7f;
  while ((distance >>= 7) != 0) buf[--pos] = 0x80 | (--distance & 0x7f);
  std::memcpy(out, buf + pos, sizeof buf - pos);
  return sizeof buf - pos;
}

// The new pack, streamed into libgit2's indexer with its running SHA-1.
class PackStream {
 public:
  PackStream(git_indexer* indexer, git_indexer_progress* stats) : indexer_(indexer), stats_(stats) {
    EVP_DigestInit_ex(sha_.get(), EVP_sha1(), nullptr);
    buffer_.reserve(kStreamChunk);
  }

  Status put(const void* data, std::size_t size) {
    written_ += size;
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
      const std::size_t n = std::min(size, kStreamChunk - buffer_.size());
      buffer_.insert(buffer_.end(), p, p + n);
      p += n;
      size -= n;
      if (buffer_.size() == kStreamChunk) {
        if (auto st = flush(); !st) return st;
      }
    }
    return {};
  }

  // The trailer (the SHA-1 of everything before it), then the indexer's
  // own check of the whole pack.
  Status finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (auto st = flush(); !st) return st;
    EVP_DigestFinal_ex(sha_.get(), digest, &length);
    buffer_.assign(digest, digest + length);
    if (git_indexer_append(indexer_, buffer_.data(), buffer_.size(), stats_) != 0) {
      return fail(git_last_error_text());
    }
    buffer_.clear();
    if (git_indexer_commit(indexer_, stats_) != 0) return fail(git_last_error_text());
    return {};
  }

  std::uint64_t written() const { return written_; }

 private:
  Status flush() {
    if (buffer_.empty()) return {};
    EVP_DigestUpdate(sha_.get(), buffer_.data(), buffer_.size());
    if (git_indexer_append(indexer_, buffer_.data(), buffer_.size(), stats_) != 0) {
      return fail(git_last_error_text());
    }
    buffer_.clear();
    return {};
  }

  struct ShaFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  git_indexer* indexer_;
  git_indexer_progress* stats_;
  std::unique_ptr<EVP_MD_CTX, ShaFree> sha_{EVP_MD_CTX_new()};
  std::vector<unsigned char> buffer_;
  std::uint64_t written_ = 0;
};

class Rewrite {
 public:
  Rewrite(git_repository* clone, const PackRewriteProgress& progress) : clone_(clone), progress_(progress) {}

  Status run(const fs::path& objects_dir, const fs::path& pack_dir) {
    auto reachable = reachable_objects(clone_, [this](std::uint64_t n) { tell("objects", n); });
    if (!reachable) return fail(reachable.error());
    objects_ = std::move(*reachable);
    tell("objects", objects_.size());
    number_.reserve(objects_.size());
    for (std::uint32_t i = 0; i < objects_.size(); ++i) number_.emplace(objects_[i].id, i);
    collect_forms(objects_dir / "pack");
    choose_forms();
    return write(pack_dir);
  }

 private:
  void tell(std::string_view phase, std::uint64_t n) const {
    if (progress_) progress_(phase, n);
  }

  std::uint32_t number_of(const git_oid& id) const {
    const auto it = number_.find(id);
    return it == number_.end() ? kNone : it->second;
  }

  // The stored forms of the reachable objects in every pack whose index
  // reads and belongs to it; a pack that does not is passed over (its
  // objects are read through libgit2 and compressed anew).
  void collect_forms(const fs::path& pack_dir) {
    std::error_code ec;
    for (fs::directory_iterator it(pack_dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".idx") continue;
      fs::path pack_path = it->path();
      pack_path.replace_extension(".pack");
      auto index = read_pack_index(it->path());
      if (!index) continue;
      auto pack = PackReader::open(pack_path);
      if (!pack) continue;
      const std::uint64_t size = pack->size();
      const unsigned char* magic = pack->at(0, 4);
      if (magic == nullptr || std::memcmp(magic, "PACK", 4) != 0) continue;
      const unsigned char* checksum = pack->at(size - 20, 20);
      if (checksum == nullptr || std::memcmp(checksum, index->pack_checksum, 20) != 0) continue;
      add_pack_forms(*index, static_cast<std::uint32_t>(packs_.size()), *pack, size - 20);
      packs_.push_back(std::move(*pack));
    }
    std::sort(forms_.begin(), forms_.end(), [](const Form& a, const Form& b) { return a.object < b.object; });
    first_form_.assign(objects_.size() + 1, 0);
    for (const Form& f : forms_) ++first_form_[f.object + 1];
    for (std::size_t i = 1; i < first_form_.size(); ++i) first_form_[i] += first_form_[i - 1];
  }

  void add_pack_forms(const PackIndex& index, std::uint32_t pack, PackReader& reader, std::uint64_t data_end) {
    // Entries in pack order: each ends where the next begins.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> by_offset(index.offsets.size());
    for (std::uint32_t i = 0; i < index.offsets.size(); ++i) by_offset[i] = {index.offsets[i], i};
    std::sort(by_offset.begin(), by_offset.end());
    for (std::size_t k = 0; k < by_offset.size(); ++k) {
      const auto [offset, i] = by_offset[k];
      const std::uint32_t object = number_of(index.ids[i]);
      if (object == kNone) continue;
      const std::uint64_t end = k + 1 < by_offset.size() ? by_offset[k + 1].first : data_end;
      if (offset < 12 || end > data_end || end <= offset) continue;
      Form form;
      form.object = object;
      form.pack = pack;
      form.offset = offset;
      form.length = end - offset;
      std::uint64_t base_offset = 0;
      git_oid base_id{};
      if (!parse_entry(reader, offset, end, form, base_offset, base_id)) continue;
      if (form.type == kOfsDelta) {
        const auto at = std::lower_bound(by_offset.begin(), by_offset.end(), std::make_pair(base_offset, 0u));
        if (at == by_offset.end() || at->first != base_offset) continue;
        form.base = number_of(index.ids[at->second]);
      } else if (form.type == kRefDelta) {
        form.base = number_of(base_id);
      }
      if (form.delta() && form.base == object) continue;
      forms_.push_back(form);
    }
  }

  // The smallest form of `object` that is whole, or a delta when `deltas`
  // and its base is reachable; none when there is no such form.
  std::uint32_t smallest_form(std::uint32_t object, bool deltas) const {
    std::uint32_t best = kNone;
    for (std::uint32_t f = first_form_[object]; f < first_form_[object + 1]; ++f) {
      const Form& form = forms_[f];
      if (form.delta() && (!deltas || form.base == kNone)) continue;
      if (best == kNone || form.length < forms_[best].length) best = f;
    }
    return best;
  }

  bool is_delta(std::uint32_t object) const {
    const std::uint32_t f = placement_[object].form;
    return f != kNone && forms_[f].delta();
  }

  // Each object's form: the smallest, then chains followed down to a whole
  // object; a chain that closes on itself or grows past the depth is cut
  // there (the object taking a whole form).
  void choose_forms() {
    placement_.assign(objects_.size(), Placement{});
    for (std::uint32_t i = 0; i < objects_.size(); ++i) placement_[i].form = smallest_form(i, true);
    enum : unsigned char { kUnseen, kOnPath, kDone };
    std::vector<unsigned char> state(objects_.size(), kUnseen);
    std::vector<std::uint32_t> path;
    for (std::uint32_t start = 0; start < objects_.size(); ++start) {
      std::uint32_t j = start;
      while (state[j] == kUnseen && is_delta(j)) {
        state[j] = kOnPath;
        path.push_back(j);
        j = forms_[placement_[j].form].base;
      }
      if (state[j] != kDone) {  // a whole object, or the chain closed on itself
        if (state[j] == kOnPath) placement_[j].form = smallest_form(j, false);
        placement_[j].depth = 0;
        state[j] = kDone;
      }
      while (!path.empty()) {
        const std::uint32_t k = path.back();
        path.pop_back();
        if (state[k] == kDone) continue;
        const unsigned depth = placement_[forms_[placement_[k].form].base].depth + 1;
        if (depth > kMaxDeltaDepth) {
          placement_[k].form = smallest_form(k, false);
          placement_[k].depth = 0;
        } else {
          placement_[k].depth = depth;
        }
        state[k] = kDone;
      }
    }
  }

  Status write(const fs::path& pack_dir) {
    // Bases before their deltas; whole objects in the order of the packs
    // they come from.
    std::vector<std::uint32_t> order(objects_.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto key = [this](std::uint32_t i) {
      const Placement& pl = placement_[i];
      if (pl.form == kNone) return std::make_tuple(pl.depth, kNone, std::uint64_t{i});
      return std::make_tuple(pl.depth, forms_[pl.form].pack, forms_[pl.form].offset);
    };
    std::sort(order.begin(), order.end(), [&key](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });

    git_indexer_options options = GIT_INDEXER_OPTIONS_INIT;
    options.progress_cb = [](const git_indexer_progress* stats, void* payload) {
      const auto* self = static_cast<const Rewrite*>(payload);
      self->tell("index", stats->indexed_objects);
      return 0;
    };
    options.progress_cb_payload = this;
    git_indexer* raw_indexer = nullptr;
    if (git_indexer_new(&raw_indexer, pack_dir.c_str(), 0, nullptr, &options) != 0) {
      return fail(git_last_error_text());
    }
    std::unique_ptr<git_indexer, GitDeleter<git_indexer, git_indexer_free>> indexer(raw_indexer);
    git_indexer_progress stats{};
    PackStream out(indexer.get(), &stats);

    unsigned char header[12] = {'P', 'A', 'C', 'K', 0, 0, 0, 2};
    const auto count = static_cast<std::uint32_t>(objects_.size());
    for (int b = 0; b < 4; ++b) header[8 + b] = static_cast<unsigned char>(count >> (24 - 8 * b));
    if (auto st = out.put(header, sizeof header); !st) return st;

    GitOdb odb;
    std::uint64_t done = 0;
    for (const std::uint32_t i : order) {
      Placement& pl = placement_[i];
      pl.new_offset = out.written();
      Status st;
      if (pl.form == kNone) {
        if (!odb) {
          git_odb* raw = nullptr;
          if (git_repository_odb(&raw, clone_) != 0) return fail(git_last_error_text());
          odb.reset(raw);
        }
        st = put_compressed(out, odb.get(), objects_[i].id);
      } else {
        st = put_stored(out, forms_[pl.form], pl.new_offset);
      }
      if (!st) return st;
      if (++done % 4096 == 0) tell("write", done);
    }
    tell("write", done);
    return out.finish();
  }

  // A stored form as it is; a delta names its base by its offset in the
  // new pack (written before it).
  Status put_stored(PackStream& out, const Form& form, std::uint64_t at) {
    std::uint64_t from = form.offset;
    if (form.delta()) {
      unsigned char header[32];
      std::size_t n = encode_header(header, kOfsDelta, form.size_field);
      n += encode_distance(header + n, at - placement_[form.base].new_offset);
      if (auto st = out.put(header, n); !st) return st;
      from += form.header_bytes;
    }
    PackReader& pack = packs_[form.pack];
    for (const std::uint64_t end = form.offset + form.length; from < end;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end - from, kStreamChunk));
      const unsigned char* bytes = pack.at(from, n);
      if (bytes == nullptr) return fail("pack sumber tidak terbaca: " + errno_text(errno));
      if (auto st = out.put(bytes, n); !st) return st;
      from += n;
    }
    return {};
  }

  // An object read through libgit2 and compressed whole.
  Status put_compressed(PackStream& out, git_odb* odb, const git_oid& id) {
    git_odb_object* raw = nullptr;
    if (git_odb_read(&raw, odb, &id) != 0) {
      return fail("objek " + oid_hex(id) + " tidak terbaca: " + git_last_error_text());
    }
    GitOdbObject object(raw);
    const auto* data = static_cast<const Bytef*>(git_odb_object_data(raw));
    const std::size_t size = git_odb_object_size(raw);
    unsigned char header[16];
    const std::size_t n = encode_header(header, static_cast<int>(git_odb_object_type(raw)), size);
    if (auto st = out.put(header, n); !st) return st;
    uLongf length = compressBound(static_cast<uLong>(size));
    compressed_.resize(length);
    if (compress2(compressed_.data(), &length, data, static_cast<uLong>(size), Z_DEFAULT_COMPRESSION) != Z_OK) {
      return fail("objek " + oid_hex(id) + " gagal dikompresi");
    }
    return out.put(compressed_.data(), length);
  }

  git_repository* clone_;
  const PackRewriteProgress& progress_;
  std::vector<ReachableObject> objects_;
  std::unordered_map<git_oid, std::uint32_t, OidHash, OidEqual> number_;
  std::vector<PackReader> packs_;
  std::vector<Form> forms_;                 // sorted by object
  std::vector<std::uint32_t> first_form_;   // object -> its first form
  std::vector<Placement> placement_;
  std::vector<Bytef> compressed_;
};

}  // namespace

Status rewrite_reachable_pack(git_repository* clone, const fs::path& objects_dir, const fs::path& pack_dir,
                              const PackRewriteProgress& progress) {
  Rewrite rewrite(clone, progress);
  return rewrite.run(objects_dir, pack_dir);
}

}  // namespace gate
