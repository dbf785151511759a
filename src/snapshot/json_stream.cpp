// The streaming reader of snapshot files (SnapshotSource::parse_json), in a
// translation unit of its own: see json_reader.hpp.
#include <chrono>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "snapshot/json_reader.hpp"
#include "snapshot/snapshot_source.hpp"

namespace gate {

namespace {

// Adapts JsonEvents to the reader's SAX interface and keeps the parse error.
struct EventsAdapter {
  // Borrowed, like the text behind document: both must outlive the parse.
  JsonEvents& events;
  std::string_view document;
  // Set by parse_error alone. It stays empty when the events object stops the parse by returning
  // false, and not_json then uses its fallback text.
  std::optional<std::string> error;

  // The result of an event is passed on unchanged, as false makes sax_parse stop and return false.
  bool null() { return events.null(); }
  bool boolean(bool v) { return events.boolean(v); }
  bool number_integer(std::int64_t v) { return events.number_integer(v); }
  bool number_unsigned(std::uint64_t v) { return events.number_unsigned(v); }
  bool number_float(double v, const std::string& s) { return events.number_float(v, s); }
  bool string(std::string& v) { return events.string(v); }
  // JSON text has no binary values; the SAX interface requires the method all the same.
  bool binary(nlohmann::json::binary_t&) { return true; }
  // The element count is dropped: a text parser cannot know it at the opening bracket.
  bool start_object(std::size_t) { return events.start_object(); }
  bool key(std::string& v) { return events.key(v); }
  bool end_object() { return events.end_object(); }
  bool start_array(std::size_t) { return events.start_array(); }
  bool end_array() { return events.end_array(); }
  // The unnamed argument is the last token read, which is file content and therefore kept out of
  // the error.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error = json_reader::safe_parse_error_text(ex, position, document);
    return false;
  }
};

// The byte iterator of the streaming parse: a type of its own keeps this
// reader instance apart from any other in the program.
struct StreamCursor {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;

  reference operator*() const { return *at; }
  StreamCursor& operator++() {
    ++at;
    return *this;
  }
  StreamCursor operator++(int) {
    StreamCursor before = *this;
    ++at;
    return before;
  }
  bool operator==(const StreamCursor& other) const { return at == other.at; }
};

}  // namespace

SnapshotStatus SnapshotSource::parse_json(std::string_view path, std::uint64_t limit, JsonEvents& events) const {
  auto bytes = read_bytes(path, limit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Points into bytes, which has to stay alive through the parse and after_parse.
  const std::string_view view = bytes->view();
  // Tested ahead of begin_document, so a document refused for its mark sends no events.
  if (auto mark = json_reader::leading_mark_error(view)) return json_reader::not_json(path, mark);
  EventsAdapter adapter{events, view, std::nullopt};
  events.begin_document(view.size());
  const auto start = std::chrono::steady_clock::now();
  // sax_parse is strict by default: anything but whitespace after the document is an error.
  const bool ok =
      nlohmann::json::sax_parse(StreamCursor{view.data()}, StreamCursor{view.data() + view.size()}, &adapter);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Covers syntax errors as well as a parse stopped by the events object, so after_parse sees only
  // documents read to the end.
  if (!ok || adapter.error) {
    return json_reader::not_json(path, adapter.error);
  }
  after_parse(path, view.size(), ms);
  return {};
}

}  // namespace gate
