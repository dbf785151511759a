/*
 * Parses the text of a mountinfo table into MountEntry values and tells whether an entry is
 * read-only. Each line is split at blanks first and its fields are unescaped afterwards, because a
 * blank inside a path is written as an octal escape and would otherwise split the path. A line
 * that does not fit the format is skipped, and the others are still returned.
 */
#include "platform/mountinfo.hpp"

#include <algorithm>
#include <charconv>

namespace gate {

namespace {

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> split_options(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? text.size() : comma;
    if (end > start) out.emplace_back(text.substr(start, end - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The whole text must be the number: "8x" and an empty text are refused.
bool parse_u32(std::string_view text, std::uint32_t& out) {
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Needs a backslash and three octal digits; anything else, such as a backslash at the end, is
    // copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. Three digits can reach 511, so the mask
      // keeps the low byte.
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      out.push_back(static_cast<char>(value & 0xff));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    // Steps over the line break; for a last line without one, pos passes the size and the loop
    // ends.
    pos = end + 1;

    const auto fields = split_fields(line);
    // id, parent, major:minor, root, mount point, options, [optional…], "-", type, source, super options
    if (fields.size() < 10) continue;
    // The number of optional fields varies, so type and source are found relative to the "-". The
    // search starts at index 6, which keeps a root or mount point named "-" from being taken for
    // it.
    const auto dash = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
    // The dash and the three fields after it must be there, as dash[1] to dash[3] are read below.
    if (dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view device = fields[2];
    const std::size_t colon = device.find(':');
    MountEntry entry;
    if (colon == std::string_view::npos || !parse_u32(device.substr(0, colon), entry.major) ||
        !parse_u32(device.substr(colon + 1), entry.minor)) {
      continue;
    }
    entry.root = unescape_mount_field(fields[3]);
    entry.mount_point = unescape_mount_field(fields[4]);
    entry.mount_options = split_options(fields[5]);
    entry.fs_type = unescape_mount_field(dash[1]);
    entry.source = unescape_mount_field(dash[2]);
    entry.super_options = split_options(dash[3]);
    out.push_back(std::move(entry));
  }
  return out;
}

// Either list is enough: a single mount can be read-only while its file system is writable, and
// the reverse. Options are compared whole, so "errors=remount-ro" does not count.
bool is_read_only_mount(const MountEntry& entry) {
  const auto has_ro = [](const std::vector<std::string>& options) {
    return std::find(options.begin(), options.end(), "ro") != options.end();
  };
  return has_ro(entry.mount_options) || has_ro(entry.super_options);
}

}  // namespace gate
