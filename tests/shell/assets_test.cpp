// The operator UI embedded in the executable: the table holds exactly the
// built page's files, decoded to the same bytes, and both are served over
// the loopback transport with their media types and the page's policy (as
// stored to a browser that takes brotli, never compressed again); a path
// outside the table gives the page. A damaged table is refused when
// the context is built.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/manifest.hpp"
#include "support/common/temp_dir.hpp"
#include "wire_station.hpp"

namespace gate::test {
namespace {

namespace fs = std::filesystem;

std::string brotli(const std::string& plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

EmbeddedAsset entry(const char* path, const std::string& packed, std::size_t plain_size) {
  return {path, reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), plain_size};
}

TEST(EmbeddedAssets, TheTableIsTheBuiltPage) {
  const fs::path dist = fs::path(GATE_SOURCE_DIR) / "ui" / "dist";
  std::map<std::string, std::string> built;
  for (const auto& file : fs::recursive_directory_iterator(dist)) {
    if (file.is_regular_file()) built["/" + fs::relative(file.path(), dist).generic_string()] = read_text(file.path());
  }
  ASSERT_TRUE(built.contains("/index.html"));

  auto context = generate_app_context();
  ASSERT_TRUE(context) << context.error();
  std::map<std::string, std::string> embedded;
  for (const auto& [path, asset] : (*context)->assets.all()) embedded[path] = asset.bytes;
  EXPECT_EQ(embedded, built);
  // The page's script and the roster's worker, one style sheet, the font
  // files beside them.
  std::size_t scripts = 0, styles = 0, fonts = 0;
  for (const auto& [path, asset] : (*context)->assets.all()) {
    scripts += asset.media_type.starts_with("text/javascript");
    styles += asset.media_type.starts_with("text/css");
    fonts += asset.media_type == "font/woff2";
  }
  EXPECT_EQ(scripts, 2u);
  EXPECT_EQ(styles, 1u);
  EXPECT_GE(fonts, 8u);  // Inter and Sora, 400 to 700
}

TEST(EmbeddedAssets, ServedPlainWithTheirTypesAndThePageForAnyOtherPath) {
  WireStation w(Through::Shell);
  std::string script, font;
  for (const auto& [path, asset] : w.context->assets.all()) {
    if (path.ends_with(".js")) script = path;
    if (path.ends_with(".woff2")) font = path;
  }
  const Asset& page = w.context->assets.lookup("/index.html");
  const Asset& js = w.context->assets.lookup(script);
  struct Case {
    std::string path;
    std::string accept_encoding;  // empty: no header
    std::string type;
    std::string body;
    std::string encoding;  // Content-Encoding, empty when plain
  };
  const std::string brotli_js(js.brotli);
  const std::vector<Case> cases = {
      {"/", "", "text/html; charset=utf-8", page.bytes, ""},
      {"/index.html", "", "text/html; charset=utf-8", page.bytes, ""},
      {"/setup/wizard", "", "text/html; charset=utf-8", page.bytes, ""},
      {"/assets/index-missing.js", "", "text/html; charset=utf-8", page.bytes, ""},
      {script, "", "text/javascript; charset=utf-8", js.bytes, ""},
      {font, "", "font/woff2", w.context->assets.lookup(font).bytes, ""},
      // A browser that takes brotli gets the stored bytes, nothing else is
      // compressed on the way.
      {script, "gzip, deflate, br, zstd", "text/javascript; charset=utf-8", brotli_js, "br"},
      {script, "br;q=0, gzip", "text/javascript; charset=utf-8", js.bytes, ""},
      {script, "gzip", "text/javascript; charset=utf-8", js.bytes, ""},
      {script, "brotli", "text/javascript; charset=utf-8", js.bytes, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.accept_encoding);
    RawRequest request{"GET", c.path, "", {{"Authorization", "Bearer " + w.server->token()}}};
    if (!c.accept_encoding.empty()) request.headers.emplace_back("Accept-Encoding", c.accept_encoding);
    const auto r = w.client->raw(request);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    EXPECT_EQ(r.header("Content-Encoding"), c.encoding);
    EXPECT_EQ(r.header("Content-Security-Policy"), kContentSecurityPolicy);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes instead of " << c.body.size();
  }
  // Command answers go out as they are too: compressing a roster of
  // 100,000 rows at the server's best setting would take seconds.
  const auto answer = w.client->raw({"POST", "/ipc", R"({"cmd":"get_gate_roster"})",
                                     {{"Authorization", "Bearer " + w.server->token()}, {"Accept-Encoding", "br, gzip"}}});
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Encoding"), "");
  EXPECT_EQ(nlohmann::json::parse(answer.body)["ok"], true) << answer.body;
  // The assets hold no secret: they are served without the token too.
  EXPECT_EQ(w.client->raw({"GET", script, "", {}}).status, 200);
}

TEST(EmbeddedAssets, ADamagedTableIsRefused) {
  const std::string page = "<!doctype html><title>Gate Velastor</title>";
  const std::string packed = brotli(page);
  const std::string style = brotli("body{}");
  const std::string garbage = "not brotli at all";
  struct Case {
    std::string name;
    std::vector<EmbeddedAsset> table;
    std::string error;  // empty: decodes
  };
  const std::vector<Case> cases = {
      {"whole", {entry("/index.html", packed, page.size()), entry("/assets/a.css", style, 6)}, ""},
      {"no page", {entry("/assets/a.css", style, 6)}, "the embedded operator UI has no /index.html"},
      {"bytes that are not brotli", {entry("/index.html", packed, page.size()), entry("/assets/a.css", garbage, 6)},
       "embedded asset /assets/a.css does not decode to its 6 bytes"},
      {"a size that does not match", {entry("/index.html", packed, page.size() + 1)},
       "embedded asset /index.html does not decode to its " + std::to_string(page.size() + 1) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto table = AssetTable::decode(c.table);
    if (c.error.empty()) {
      ASSERT_TRUE(table) << table.error();
      EXPECT_EQ(table->lookup("/nowhere").bytes, page);
      EXPECT_EQ(table->lookup("/assets/a.css").media_type, "text/css; charset=utf-8");
    } else {
      ASSERT_FALSE(table);
      EXPECT_EQ(table.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace gate::test
