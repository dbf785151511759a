/*
 * Turns the compressed table in the executable into a map from path to asset, and picks media
 * types and encodings for serving it. Decoding is all or nothing: one bad entry or a missing index
 * page fails the whole table. A decoded asset owns its plain bytes but only views the compressed
 * ones, so the embedded data must outlive it.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace gate {

namespace {

struct MediaType {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array<MediaType, 12> kMediaTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain; charset=utf-8"},
    {".webmanifest", "application/manifest+json"},
}};

Expected<std::string> decompress(const EmbeddedAsset& asset) {
  std::string plain(asset.plain_size, '\0');
  std::size_t size = plain.size();
  // `size` goes in as the room available and comes back as the bytes written. A stream longer than
  // recorded fails for lack of room; a shorter one succeeds but is caught by the size comparison.
  const auto result = BrotliDecoderDecompress(asset.size, asset.data, &size,
                                              reinterpret_cast<std::uint8_t*>(plain.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size) {
    return fail("embedded asset " + std::string(asset.path) + " does not decode to its " +
                std::to_string(asset.plain_size) + " bytes");
  }
  return plain;
}

}  // namespace

std::string_view media_type_for(std::string_view path) {
  for (const auto& m : kMediaTypes) {
    // Matches the end of the path, so "/a.json" is not taken for ".js". The comparison is
    // case-sensitive.
    if (path.ends_with(m.extension)) return m.type;
  }
  return "application/octet-stream";
}

Expected<AssetTable> AssetTable::decode(std::span<const EmbeddedAsset> embedded) {
  AssetTable table;
  for (const auto& entry : embedded) {
    auto plain = decompress(entry);
    if (!plain) return fail(plain.error());
    Asset asset{entry.path, media_type_for(entry.path), std::move(*plain),
                std::string_view(reinterpret_cast<const char*>(entry.data), entry.size)};
    // If a path occurs twice, the later entry replaces the earlier one.
    table.assets_.insert_or_assign(asset.path, std::move(asset));
  }
  // lookup() dereferences the index page without a null check and relies on this test.
  if (table.find(kIndexPath) == nullptr) return fail("the embedded operator UI has no " + std::string(kIndexPath));
  return table;
}

// Walks the comma-separated items and lets the first "br" decide. An empty header, or one that
// names just "*", gives false.
bool accepts_brotli(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    const auto semicolon = item.find(';');
    std::string_view coding = item.substr(0, semicolon);
    std::string_view params = semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1);
    const auto trim = [](std::string_view t) {
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      return t;
    };
    if (trim(coding) != "br") continue;
    // "q=0", "q=0.0", "q=0.000": refused.
    params = trim(params);
    // The search starts after "q=", so "q=0.5" stops at the 5 and is accepted, while a weight made
    // of zeros is refused.
    if (params.starts_with("q=0") && params.find_first_not_of("0.", 2) == std::string_view::npos) return false;
    return true;
  }
  return false;
}

const Asset* AssetTable::find(std::string_view path) const {
  const auto found = assets_.find(path);
  return found == assets_.end() ? nullptr : &found->second;
}

const Asset& AssetTable::lookup(std::string_view path) const {
  const Asset* asset = find(path);
  return asset != nullptr ? *asset : *find(kIndexPath);
}

}  // namespace gate
