/*
 * Computes a SHA-256 over a commit's root tree that stays the same when only the top-level
 * "generatedAt" or the formatting of meta.json changes. Each root entry adds its name and its
 * object id to one byte stream, except meta.json, which adds its content rewritten in a fixed JSON
 * form. That form comes from a recursive writer with its own rules for string escapes and
 * floating-point text. Changing any byte these helpers emit changes the resulting hashes.
 */
#include "sync/content_hash.hpp"

#include <git2.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "sync/git_handles.hpp"

namespace gate {

namespace {

using json = nlohmann::json;  // std::map members: ascending byte order

using GitBlob = std::unique_ptr<git_blob, GitDeleter<git_blob, git_blob_free>>;

void append_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    // As a signed char, a byte from 0x80 up would be negative and fall into the control range
    // below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

Status append_value(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null: out += "null"; return {};
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return {};
    case json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return {};
    // Kept apart from the signed case so that values above the int64 maximum keep their digits.
    case json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return {};
    case json::value_t::number_float: {
      const double d = value.get<double>();
      // canonical_double relies on this: infinity and NaN have no exponent part for it to split.
      if (!std::isfinite(d)) return fail("bilangan tidak terhingga");
      out += canonical_double(d);
      return {};
    }
    case json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return {};
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        if (auto st = append_value(out, item); !st) return st;
      }
      out += ']';
      return {};
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_string(out, name);
        out += ':';
        if (auto st = append_value(out, member); !st) return st;
      }
      out += '}';
      return {};
    }
    default: return fail("nilai JSON tidak dikenal");
  }
}

}  // namespace

// Takes the shortest digits that read back as the same double and lays them out by magnitude,
// plain for middling values and with an exponent otherwise. The value must be finite.
std::string canonical_double(double value) {
  // Zero has no leading digit to place, and -0.0 compares equal to 0, so only the sign bit tells
  // the two apart.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // e.g. -1.2345e+33
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a minus sign but not a plus.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  // kk is where the decimal point falls within the digits: 1234.5 prints as 1.2345e+03, so digits
  // are "12345", kk is 4 and k is -1. A k of zero or more means a whole number.
  const int kk = exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    // 1200 has digits "12", kk 4 and k 2, which gives "1200.0". The last power of ten written this
    // way is 1e15; 1e16 has kk 17 and takes the exponent form.
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: "12345" with kk 4 becomes "1234.5".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00012 has digits "12" and kk -3, so three zeros go in between.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // The exponent carries neither a plus nor padding: 1e16 gives "1e16", and 0.0000012 gives
    // "1.2e-6".
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

Expected<std::string> canonical_meta_json(std::string_view meta_bytes) {
  json doc;
  try {
    doc = json::parse(meta_bytes.begin(), meta_bytes.end());
  } catch (const json::parse_error& e) {
    // The position only: the parser's own text quotes the file's content.
    return fail("meta.json tidak dapat diurai: kesalahan sintaks pada byte " + std::to_string(e.byte));
  } catch (const json::exception&) {
    return fail("meta.json tidak dapat diurai: bilangan di luar jangkauan");
  }
  // Only the top-level member goes; a "generatedAt" nested deeper still counts. Erasing an absent
  // key does nothing.
  if (doc.is_object()) doc.erase("generatedAt");
  std::string out;
  if (auto st = append_value(out, doc); !st) return fail("meta.json gagal dikanonikalisasi: " + st.error());
  return out;
}

// Needs the full 40-digit commit id. Every failure is reported under "manifest", and no partial
// hash is returned.
SnapshotResult<std::string> snapshot_content_hash(git_repository* repository, std::string_view commit_id) {
  git_oid oid;
  // The length is tested first because git_oid_fromstrn also accepts a shorter prefix and fills
  // the rest with zeros.
  if (commit_id.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&oid, commit_id.data(), commit_id.size()) != 0) {
    return snapshot_fail("manifest", "Commit tidak valid: " + std::string(commit_id.size() != GIT_OID_HEXSZ
                                                                              ? "panjang id commit salah"
                                                                              : git_last_error_text()));
  }
  git_commit* raw_commit = nullptr;
  if (git_commit_lookup(&raw_commit, repository, &oid) != 0) {
    return snapshot_fail("manifest", "Tree commit tidak terbaca: " + git_last_error_text());
  }
  GitCommit commit(raw_commit);
  git_tree* raw_tree = nullptr;
  if (git_commit_tree(&raw_tree, commit.get()) != 0) {
    return snapshot_fail("manifest", "Tree commit tidak terbaca: " + git_last_error_text());
  }
  GitTree tree(raw_tree);

  std::string stream;
  const std::size_t count = git_tree_entrycount(tree.get());
  // Git stores tree entries in a fixed sorted order, so the stream needs no sorting of its own.
  for (std::size_t i = 0; i < count; ++i) {
    const git_tree_entry* entry = git_tree_entry_byindex(tree.get(), i);
    const std::string_view name = git_tree_entry_name(entry);
    stream += name;
    // A name in a git tree cannot contain a zero byte, so this marks its end unambiguously.
    stream += '\0';
    const git_oid* id = git_tree_entry_id(entry);
    if (name == "meta.json") {
      git_blob* raw_blob = nullptr;
      if (git_blob_lookup(&raw_blob, repository, id) != 0) {
        return snapshot_fail("manifest", "meta.json tidak terbaca: " + git_last_error_text());
      }
      GitBlob blob(raw_blob);
      // A view into memory the blob owns; `blob` must outlive its use.
      const std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                   static_cast<std::size_t>(git_blob_rawsize(blob.get())));
      auto canonical = canonical_meta_json(bytes);
      if (!canonical) return snapshot_fail("manifest", std::move(canonical.error()));
      stream += *canonical;
    } else {
      // The 20 raw bytes of the id, not hex. For a folder this is its subtree's id, which covers
      // everything below it, so the loop need not descend. The entry's mode is not part of the
      // stream.
      stream.append(reinterpret_cast<const char*>(id->id), GIT_OID_RAWSZ);
    }
    stream += '\n';
  }
  return sha256_hex(stream);
}

}  // namespace gate
