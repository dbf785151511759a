#pragma once
// The operator UI embedded in the executable: every file of the built page
// (the page "/index.html", its script and style sheet under "/assets/", and
// the bundled font files), stored brotli-compressed and served plain.
//
// The table is written at build time (cmake/tools/embed_assets.cpp); the
// station decodes it once, when the application context is built, and both
// transports serve from the decoded copy (the loopback transport hands a
// browser that accepts brotli the stored bytes as they are). A path that is
// not in the table is answered with the page "/index.html".
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace gate {

struct EmbeddedAsset {
  const char* path;  // "/index.html", "/assets/index-1a2b.js", ...
  const unsigned char* data;
  std::size_t size;        // compressed bytes
  std::size_t plain_size;  // bytes after decompression
};

// The generated table.
std::span<const EmbeddedAsset> embedded_assets();

// The media type served for a path, by its extension.
std::string_view media_type_for(std::string_view path);

struct Asset {
  std::string path;
  std::string_view media_type;
  std::string bytes;         // plain
  std::string_view brotli;   // as stored (the table outlives every asset)
};

// Whether an Accept-Encoding header admits brotli ("br" not weighted q=0).
bool accepts_brotli(std::string_view accept_encoding);

inline constexpr std::string_view kIndexPath = "/index.html";

class AssetTable {
 public:
  // Decompresses every entry. Fails when an entry does not decode to its
  // recorded size or when the table has no "/index.html".
  static Expected<AssetTable> decode(std::span<const EmbeddedAsset> embedded);

  // The asset at `path`; the page for any path not in the table.
  const Asset& lookup(std::string_view path) const;
  // The asset at exactly `path`, or null.
  const Asset* find(std::string_view path) const;

  std::size_t size() const { return assets_.size(); }
  const std::map<std::string, Asset, std::less<>>& all() const { return assets_; }

 private:
  std::map<std::string, Asset, std::less<>> assets_;
};

}  // namespace gate
