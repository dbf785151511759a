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
    if (path.ends_with(m.extension)) return m.type;
  }
  return "application/octet-stream";
}

Expected<AssetTable> AssetTable::decode(std::span<const EmbeddedAsset> embedded) {
  AssetTable table;
  for (const auto& entry : embedded) {
    auto plain = decompress(entry);
    if (!plain) return fail(plain.error());
    Asset asset{entry.path, media_type_for(entry.path), std::move(*plain)};
    table.assets_.insert_or_assign(asset.path, std::move(asset));
  }
  if (table.find(kIndexPath) == nullptr) return fail("the embedded operator UI has no " + std::string(kIndexPath));
  return table;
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
