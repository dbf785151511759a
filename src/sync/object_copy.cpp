/*
 * Lists the object files of a git objects folder and copies that list into another folder, taking
 * its work back on failure. The listing fixes the names, their order and the total size without
 * writing anything, and the room check needs only that total. The copy then replays the list,
 * noting each file and folder it makes so that they can be removed again. The clone hook at the
 * end joins a new repository to such a copy and expects a list built beforehand.
 */
#include "sync/object_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <unordered_map>

#include "platform/file_system_flush.hpp"
#include "platform/fs.hpp"
#include "sync/clone_privacy.hpp"
#include "sync/progress.hpp"
#include "sync/sync_support.hpp"
#include "sync/transfer_watch.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

// Bytes moved per call: small enough that a slow stick shows progress (the
// disk reader's idle bound watches the bytes read) and a cancel is seen
// soon, large enough to cost nothing.
constexpr std::size_t kChunkBytes = 8u * 1024u * 1024u;

// The length must match exactly and capitals are refused: with length 2, "0a" passes while "0A"
// and "0ab" do not.
bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Owns one descriptor, so that every early return in copy_file closes it. A negative number from a
// failed open may be held and is never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the failure (a write error can surface here).
  int close() {
    const int rc = ::close(fd_);
    // Cleared even when the close failed: the number may already belong to another open file,
    // which the destructor must not close.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The listing's verdict on one entry git names: a regular file to copy.
Status take(ObjectFiles& out, const fs::directory_entry& entry, const fs::path& relative) {
  std::error_code ec;
  // Looks at the entry itself, not at what a link points to, so a link to a regular file is
  // refused as well.
  const auto status = entry.symlink_status(ec);
  if (ec) return fail("Objek " + relative.string() + " tidak dapat dibaca: " + ec.message());
  if (!fs::is_regular_file(status)) {
    return fail("Objek " + relative.string() + " bukan berkas biasa; penyalinan ditolak.");
  }
  const auto size = entry.file_size(ec);
  if (ec) return fail("Objek " + relative.string() + " tidak dapat dibaca: " + ec.message());
  out.files.push_back(relative);
  out.bytes += size;
  return {};
}

Status list_packs(ObjectFiles& out) {
  const fs::path pack_dir = out.objects_dir / "pack";
  std::error_code ec;
  const auto status = fs::symlink_status(pack_dir, ec);
  // A store without a pack folder is valid, it may hold loose objects only; a link in its place
  // fails the next test.
  if (status.type() == fs::file_type::not_found) return {};
  if (!fs::is_directory(status)) return fail("Folder objek pack bukan folder biasa; penyalinan ditolak.");
  // All names are gathered first because a directory has no fixed order: a pack may be met before
  // the index that decides whether it counts.
  std::unordered_map<std::string, fs::directory_entry> entries;  // by name
  for (fs::directory_iterator it(pack_dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.emplace(it->path().filename().string(), *it);
  }
  if (ec) return fail("Folder " + pack_dir.string() + " tidak dapat dibaca: " + ec.message());
  const auto find = [&entries](const std::string& name) -> const fs::directory_entry* {
    const auto it = entries.find(name);
    return it == entries.end() ? nullptr : &it->second;
  };
  std::vector<std::string> hashes;
  for (const auto& [name, entry] : entries) {
    if (!name.starts_with("pack-") || !name.ends_with(".pack")) continue;
    // Prefix and suffix take 5 characters each, so a 50-character name leaves a hash of 40. They
    // cannot overlap, as the prefix has no dot, and the subtraction never goes below zero.
    const std::string hash = name.substr(5, name.size() - 10);
    if (lower_hex(hash, 40) && find("pack-" + hash + ".idx") != nullptr) hashes.push_back(hash);
  }
  // The map has no order of its own; sorting makes the copy order the same for the same set of
  // packs.
  std::sort(hashes.begin(), hashes.end());
  for (const auto& hash : hashes) {
    // The pack comes before its index, so the copy never holds an index whose pack has not been
    // written yet. The undo runs backwards and keeps that order too.
    for (const char* extension : {".pack", ".idx", ".rev"}) {
      const std::string name = "pack-" + hash + extension;
      const fs::directory_entry* entry = find(name);
      if (entry == nullptr) continue;  // only the reverse index is optional
      if (auto st = take(out, *entry, fs::path("pack") / name); !st) return st;
    }
  }
  return {};
}

Status list_loose(ObjectFiles& out) {
  std::error_code ec;
  std::vector<std::string> fans;
  for (fs::directory_iterator it(out.objects_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // This also passes over "pack" and "info", which are not two characters long.
    if (!lower_hex(name, 2)) continue;
    std::error_code type_ec;
    if (!fs::is_directory(it->symlink_status(type_ec))) {
      return fail("Folder objek " + name + " bukan folder biasa; penyalinan ditolak.");
    }
    fans.push_back(name);
  }
  if (ec) return fail("Folder " + out.objects_dir.string() + " tidak dapat dibaca: " + ec.message());
  std::sort(fans.begin(), fans.end());
  for (const auto& fan : fans) {
    std::vector<fs::directory_entry> objects;
    for (fs::directory_iterator it(out.objects_dir / fan, ec), end; !ec && it != end; it.increment(ec)) {
      // Other names in the folder, such as temporary files, are skipped without a look at their
      // type; only a name that fits can make the listing fail.
      if (lower_hex(it->path().filename().string(), 38)) objects.push_back(*it);
    }
    if (ec) return fail("Folder " + (out.objects_dir / fan).string() + " tidak dapat dibaca: " + ec.message());
    std::sort(objects.begin(), objects.end());
    for (const auto& entry : objects) {
      if (auto st = take(out, entry, fs::path(fan) / entry.path().filename()); !st) return st;
    }
  }
  return {};
}

// Copies one file's bytes. The source opens without following a link and
// without waiting (a FIFO swapped in after the listing is refused, never
// waited on). `created` is set once the target exists.
Status copy_file(const fs::path& from, const fs::path& to, bool& created) {
  Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return fail(errno_text(errno));
  struct stat st {};
  // Asks the open descriptor, not the path, so the type and size belong to the very file that is
  // read below.
  if (::fstat(in.get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("bukan berkas biasa");
  // O_EXCL refuses a target that already exists, so `created` is set only for a file made here and
  // the undo cannot remove someone else's. Mode 0400 does not hinder this descriptor, which was
  // opened for writing as the file was made.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400));
  if (out.get() < 0) return fail(errno_text(errno));
  created = true;
  bool kernel_copy = true;
  std::vector<char> buffer;
  off_t total = 0;
  for (;;) {
    if (sync_cancel_flag().load()) return fail(std::string(kTransferCancelledNote));
    ssize_t n = -1;
    if (kernel_copy) {
      // With null offsets the kernel moves both descriptors' own positions, which lets the
      // buffered branch carry on from the same place.
      n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, kChunkBytes, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        // File systems that cannot copy between themselves in the kernel:
        // through a buffer (nothing was written yet by the failed call).
        kernel_copy = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno_text(errno));
      // For a 20 MiB file, an answer of 0 after 8 MiB switches to the buffer for the remaining 12
      // MiB. At 20 MiB the 0 is the normal end, and so it is for an empty file.
      if (n == 0 && total < st.st_size) {
        // Some file systems answer 0 where they cannot copy: the rest
        // through a buffer, from where the kernel stopped.
        kernel_copy = false;
        continue;
      }
    } else {
      if (buffer.empty()) buffer.resize(1u << 20);
      n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno_text(errno));
      for (ssize_t done = 0; done < n;) {
        // A write may take fewer bytes than asked, so the loop goes on from `done` until the whole
        // read is out.
        const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(errno_text(errno));
        done += w;
      }
    }
    if (n == 0) break;
    total += n;
  }
  // Closed by hand because the destructor would drop the error, and a file with a failed write
  // would pass as copied.
  if (out.close() != 0) return fail(errno_text(errno));
  return {};
}

}  // namespace

Expected<ObjectFiles> list_object_files(const fs::path& objects_dir) {
  ObjectFiles out;
  out.objects_dir = objects_dir;
  if (auto st = list_packs(out); !st) return std::unexpected(st.error());
  if (auto st = list_loose(out); !st) return std::unexpected(st.error());
  return out;
}

Status check_copy_room(std::string_view source, std::uint64_t bytes, std::optional<std::uint64_t> available,
                       std::uint64_t reserve) {
  // The reserve is compared first since the subtraction is unsigned and would wrap below zero.
  // With 10 GiB free and 2 GiB reserved, 8 GiB pass and 9 GiB are refused.
  if (!available || (*available >= reserve && *available - reserve >= bytes)) return {};
  return fail("Objek dari " + std::string(source) + " berukuran " + size_text(bytes) +
              ", sedangkan ruang disk tersisa " + size_text(*available) + " dan " + size_text(reserve) +
              " harus tetap kosong; penyalinan ditolak.");
}

Status copy_object_files(const ObjectFiles& files, const fs::path& to) {
  std::vector<fs::path> created;  // files and folders, in creation order
  const auto undo = [&created] {
    std::error_code ec;
    // Newest first, so a folder is already empty of copied files when its turn comes; fs::remove
    // does not delete a folder that still holds something. Errors are ignored, as the copy's own
    // failure is what gets reported.
    for (auto it = created.rbegin(); it != created.rend(); ++it) fs::remove(*it, ec);
  };
  for (const auto& relative : files.files) {
    const fs::path target = to / relative;
    std::error_code ec;
    if (!fs::exists(target.parent_path(), ec)) {
      // Makes a single level, which is enough for "pack" or a two-digit folder but requires `to`
      // to exist already.
      if (::mkdir(target.parent_path().c_str(), 0700) != 0) {
        // The text is taken before undo(), whose own system calls may change errno.
        const std::string error = errno_text(errno);
        undo();
        return fail("Folder " + target.parent_path().string() + " gagal dibuat: " + error);
      }
      created.push_back(target.parent_path());
    }
    bool made = false;
    auto copied = copy_file(files.objects_dir / relative, target, made);
    // Noted before the result is looked at, so a file that was only partly written is removed as
    // well.
    if (made) created.push_back(target);
    if (!copied) {
      undo();
      return fail("Objek " + relative.string() + " gagal disalin: " + copied.error());
    }
  }
  // The objects are on the disk before anything names them.
  if (auto st = flush_file_system(to); !st) {
    undo();
    return fail("Salinan objek gagal dipastikan tersimpan di disk: " + st.error());
  }
  return {};
}

int create_repository_with_objects(git_repository** out, const char* path, int bare, void* payload) {
  const auto* files = static_cast<const ObjectFiles*>(payload);
  if (const int rc = create_private_repository(out, path, bare, nullptr); rc != 0) return rc;
  // The repository's own path is used, not `path`: in a clone with a working tree the objects lie
  // below .git.
  auto copied = copy_object_files(*files, fs::path(git_repository_path(*out)) / "objects");
  if (copied) return 0;
  // The handle is released before its folder is deleted, and the caller gets a null pointer
  // instead of a freed one.
  git_repository_free(*out);
  *out = nullptr;
  (void)remove_dir_tree(path);
  // Set last, after the cleanup, so that no call in between can replace the message libgit2 hands
  // on.
  git_error_set_str(GIT_ERROR_OS, copied.error().c_str());
  return -1;
}

}  // namespace gate
