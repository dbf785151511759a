// Build-time tool: compresses every file of the built operator UI with
// brotli and writes them as a C++ source that defines embedded_assets()
// (shell/assets.hpp), so the executable carries its page.
//
//   embed_assets <ui dist folder> <output .cpp>
//
// The output is rewritten only when its content changes.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

BrotliEncoderMode mode_for(const std::string& path) {
  if (path.ends_with(".woff2") || path.ends_with(".woff")) return BROTLI_MODE_FONT;
  if (path.ends_with(".html") || path.ends_with(".js") || path.ends_with(".css") || path.ends_with(".svg") ||
      path.ends_with(".json") || path.ends_with(".txt")) {
    return BROTLI_MODE_TEXT;
  }
  return BROTLI_MODE_GENERIC;
}

bool compress(const std::string& plain, BrotliEncoderMode mode, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

// Bytes as one string literal of three-digit octal escapes (an escape never
// runs into the next byte), 32 bytes a line.
void write_literal(std::ostringstream& out, const std::string& bytes) {
  static const char digits[] = "01234567";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 32 == 0) out << (i == 0 ? "    \"" : "\"\n    \"");
    const auto b = static_cast<unsigned char>(bytes[i]);
    out << '\\' << digits[(b >> 6) & 7] << digits[(b >> 3) & 7] << digits[b & 7];
  }
  out << (bytes.empty() ? "    \"\"" : "\"");
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::printf("usage: embed_assets <folder> <output.cpp>\n");
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_assets <folder> <output.cpp>\n");
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path output = argv[2];
  std::vector<std::string> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) paths.push_back(fs::relative(it->path(), root).generic_string());
  }
  if (ec) {
    std::fprintf(stderr, "embed_assets: %s: %s\n", root.c_str(), ec.message().c_str());
    return 1;
  }
  std::sort(paths.begin(), paths.end());

  std::ostringstream out;
  out << "// Generated at build time from the operator UI; do not edit.\n"
      << "#include \"shell/assets.hpp\"\n\nnamespace gate {\n\nnamespace {\n\n";
  std::ostringstream table;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string plain = read_file(root / paths[i]);
    std::string packed;
    if (!compress(plain, mode_for(paths[i]), packed)) {
      std::fprintf(stderr, "embed_assets: cannot compress %s\n", paths[i].c_str());
      return 1;
    }
    out << "// /" << paths[i] << ": " << plain.size() << " bytes, " << packed.size() << " compressed\n"
        << "constexpr char kAsset" << i << "[] =\n";
    write_literal(out, packed);
    out << ";\n\n";
    table << "    {" << quoted("/" + paths[i]) << ", reinterpret_cast<const unsigned char*>(kAsset" << i << "), "
          << packed.size() << ", " << plain.size() << "},\n";
  }
  out << "const EmbeddedAsset kAssets[] = {\n"
      << table.str() << "    {nullptr, nullptr, 0, 0},\n};\n\n}  // namespace\n\n"
      << "std::span<const EmbeddedAsset> embedded_assets() { return {kAssets, " << paths.size() << "}; }\n\n"
      << "}  // namespace gate\n";

  const std::string text = out.str();
  if (fs::exists(output) && read_file(output) == text) return 0;
  fs::create_directories(output.parent_path());
  const fs::path temp = output.string() + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) {
      std::fprintf(stderr, "embed_assets: cannot write %s\n", temp.c_str());
      return 1;
    }
  }
  fs::rename(temp, output);
  return 0;
}
