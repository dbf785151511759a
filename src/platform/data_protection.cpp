/*
 * Seals short secrets into printable text and opens them again, with a key kept in a file of its
 * own. Sealing first makes sure the key file exists, reads the key back from it, encrypts under a
 * new nonce and encodes the result as base64 behind the prefix. Opening runs the same steps
 * backwards and hands out the plaintext only after the GCM tag has matched. The overloads without
 * a key path look it up first, and that lookup shares a mutex-guarded override with its setter.
 */
#include "platform/data_protection.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"

namespace gate {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

std::mutex g_override_mutex;
std::optional<fs::path> g_override;

// The key bytes, wiped when they go out of scope.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string base64_encode(const std::vector<unsigned char>& raw) {
  // Each started group of three bytes takes four characters, so 28 bytes need 40. EVP_EncodeBlock
  // also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw.data(), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Accepts only whole groups of four characters with at most two '=' at the end; empty text is
// refused.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  // EVP_DecodeBlock by itself skips white space around the text. Checking the alphabet first
  // refuses such input, and also a '=' anywhere but in the padding.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!is_base64_char(text[i])) return std::nullopt;
  }
  std::vector<unsigned char> out(3 * (text.size() / 4));
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) < padding) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so these are cut off: "QUI=" decodes to 3 bytes,
  // of which 2 remain. Without this the tag would be looked for at the wrong offset.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// Read like the other files of the data directory: a regular file only,
// opened without blocking (a FIFO in its place is refused at once instead of
// holding the start), and never more than one byte past the key's size.
Status read_key(const fs::path& path, Key& key) {
  auto bytes = read_file(path, kKeySize);
  // A file that is too long fails inside read_file and one that is too short passes it, so the
  // size is judged in two places with the same message.
  if (!bytes && bytes.error().too_large) return fail("kunci kredensial rusak (ukuran tidak sesuai).");
  if (!bytes) return fail("kunci kredensial tidak dapat dibaca: " + bytes.error().message);
  if (bytes->size() != kKeySize) return fail("kunci kredensial rusak (ukuran tidak sesuai).");
  std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
  return {};
}

// Creates the key file unless it exists. Two processes racing here end up
// with one key: the new key is written to a private temporary file and
// linked into place, which fails when another key got there first.
Status create_key_file(const fs::path& path) {
  // Only a shortcut for the usual case. Whether this process's key is the one installed is decided
  // by link below.
  if (::access(path.c_str(), F_OK) == 0) return {};
  if (path.has_parent_path()) {
    if (auto st = create_private_dir(path.parent_path()); !st) {
      return fail("folder kunci kredensial gagal dibuat: " + st.error());
    }
  }
  Key key;
  random_bytes(key.bytes.data(), key.bytes.size());
  // The temporary file stands in the same folder because a hard link cannot cross file systems;
  // the random part keeps processes that start together from choosing the same name.
  const fs::path tmp = path.string() + "." + uuid_v4().substr(0, 8) + ".tmp";
  // O_EXCL refuses a name that already exists, symbolic links included, and mode 0600 applies from
  // the moment of creation, before any key byte is written.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("kunci kredensial gagal dibuat: " + errno_text(errno));
  std::size_t done = 0;
  while (done < kKeySize) {
    const ssize_t n = ::write(fd, key.bytes.data() + done, kKeySize - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close and unlink may change errno, so the cause of the failure is kept first.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("kunci kredensial gagal dibuat: " + errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The bytes are flushed before the final name exists, so that the name does not come to lead to
  // a key that was only partly stored.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail("kunci kredensial gagal dibuat: " + errno_text(err));
  }
  // link, unlike rename, does not replace an existing target. Replacing it would swap the key
  // under which another process may already have sealed something.
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  // EEXIST counts as success: another process installed its key first, and the caller reads that
  // one from the file.
  if (linked != 0 && err != EEXIST) return fail("kunci kredensial gagal dibuat: " + errno_text(err));
  return {};
}

// Frees the context on every way out; EVP_CIPHER_CTX_free accepts null, so a failed allocation
// needs no special case.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

Expected<fs::path> protection_key_path() {
  {
    std::lock_guard lock(g_override_mutex);
    if (g_override) return *g_override;
  }
  fs::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // A relative or empty XDG_CONFIG_HOME is passed over in favour of HOME, so the key's place does
  // not depend on the current folder.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (home != nullptr && home[0] == '/') {
    base = fs::path(home) / ".config";
  } else {
    return fail("folder konfigurasi pengguna tidak ditemukan: HOME dan XDG_CONFIG_HOME belum diatur.");
  }
  return base / std::string(kAppIdentifier) / "credential.key";
}

void override_protection_key_path(std::optional<fs::path> path) {
  std::lock_guard lock(g_override_mutex);
  g_override = std::move(path);
}

bool is_protected_text(std::string_view stored) { return stored.starts_with(kProtectedPrefix); }

Expected<std::string> protect_secret(std::string_view plain, const fs::path& key_file) {
  if (auto st = create_key_file(key_file); !st) return fail(st.error());
  // The key is read from the file even right after its creation, since a process that lost the
  // race must use the winner's key and not its own.
  Key key;
  if (auto st = read_key(key_file, key); !st) return fail(st.error());

  // Laid out as nonce, ciphertext, tag. GCM does not pad, so a 5-byte secret gives 12 + 5 + 16 =
  // 33 bytes, which become 44 base64 characters after the 13 of the prefix.
  std::vector<unsigned char> sealed(kNonceSize + plain.size() + kTagSize);
  // Each call draws a new nonce: GCM loses its protection when one nonce serves twice under the
  // same key. Sealing the same secret again therefore gives a different text.
  random_bytes(sealed.data(), kNonceSize);
  CipherCtx c;
  int len = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded. The tag can be fetched only after the final step.
  if (c.ctx == nullptr || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.bytes.data(), sealed.data()) != 1 ||
      EVP_EncryptUpdate(c.ctx, sealed.data() + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, sealed.data() + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          sealed.data() + kNonceSize + plain.size()) != 1) {
    return fail("enkripsi kredensial gagal.");
  }
  return std::string(kProtectedPrefix) + base64_encode(sealed);
}

Expected<std::string> unprotect_secret(std::string_view stored, const fs::path& key_file) {
  if (!is_protected_text(stored)) return fail("kredensial terlindungi tidak dikenali.");
  const auto sealed = base64_decode(stored.substr(kProtectedPrefix.size()));
  // Nonce and tag alone take 28 bytes, the sealed form of an empty secret. Anything shorter would
  // make the subtraction for the body size wrap around.
  if (!sealed || sealed->size() < kNonceSize + kTagSize) return fail("kredensial terlindungi rusak.");
  Key key;
  if (auto st = read_key(key_file, key); !st) return fail(st.error());

  const std::size_t body = sealed->size() - kNonceSize - kTagSize;
  std::string plain(body, '\0');
  std::array<unsigned char, kTagSize> tag{};
  std::copy(sealed->end() - kTagSize, sealed->end(), tag.begin());
  CipherCtx c;
  int len = 0;
  int final_len = 0;
  // The expected tag has to be set before EVP_DecryptFinal_ex, which compares it. Until that call
  // succeeds, the bytes already in plain are unverified.
  const bool ok =
      c.ctx != nullptr && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.bytes.data(), sealed->data()) == 1 &&
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, sealed->data() + kNonceSize,
                        static_cast<int>(body)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &final_len) == 1;
  if (!ok) {
    // A wrong key or altered text still leaves decrypted bytes here, so they are wiped before the
    // failure is returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("kredensial terlindungi tidak dapat dibuka dengan kunci pengguna ini.");
  }
  return plain;
}

Expected<std::string> protect_secret(std::string_view plain) {
  auto path = protection_key_path();
  if (!path) return fail(path.error());
  return protect_secret(plain, *path);
}

Expected<std::string> unprotect_secret(std::string_view stored) {
  auto path = protection_key_path();
  if (!path) return fail(path.error());
  return unprotect_secret(stored, *path);
}

}  // namespace gate
