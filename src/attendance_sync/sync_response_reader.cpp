// Reading the hub's reply (a SyncResponse) as it streams in: the JSON reader
// pulls the bytes piece by piece and hands its events to a reader that puts
// every value straight into the record it belongs to, so nothing of the
// reply is ever held as a document. What the record does not know is passed
// over as it goes by.
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "attendance_sync/exchange_records.hpp"

namespace gate {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The reply's bytes as the JSON reader takes them, one piece after another.
// It remembers the first three, which the JSON reader would skip unchecked
// when they are a byte-order mark.
class PieceFeed {
 public:
  explicit PieceFeed(const ReplyPieces& next_piece) : next_piece_(next_piece) {}

  // True once the last piece has been read to its end.
  bool exhausted() {
    while (at_ == end_ && !ended_) {
      const std::string_view piece = next_piece_();
      if (piece.empty()) {
        ended_ = true;
      } else {
        at_ = piece.data();
        end_ = at_ + piece.size();
      }
    }
    return at_ == end_;
  }
  const char& current() const { return *at_; }
  void advance() {
    if (taken_ < head_.size()) head_[taken_] = *at_;
    ++taken_;
    ++at_;
  }
  bool began_with_byte_order_mark() const {
    return taken_ >= head_.size() && std::string_view(head_.data(), head_.size()) == kByteOrderMark;
  }

 private:
  const ReplyPieces& next_piece_;
  const char* at_ = nullptr;
  const char* end_ = nullptr;
  bool ended_ = false;
  std::size_t taken_ = 0;
  std::array<char, 3> head_{};
};

// The byte iterator the JSON reader walks; the end iterator has no feed and
// is reached when the feed is exhausted.
struct FeedCursor {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  PieceFeed* feed = nullptr;

  reference operator*() const { return feed->current(); }
  FeedCursor& operator++() {
    feed->advance();
    return *this;
  }
  FeedCursor operator++(int) {
    FeedCursor before = *this;
    feed->advance();
    return before;
  }
  bool operator==(const FeedCursor& other) const {
    PieceFeed* f = feed != nullptr ? feed : other.feed;
    return f == nullptr || f->exhausted();
  }
};

constexpr std::array<std::string_view, 2> kResponseKeys{"cursor", "events"};
constexpr std::array<std::string_view, 10> kEventKeys{"event_id", "scan_id",     "peserta_id", "gate_id",
                                                      "device_id", "action",     "occurred_at", "revision",
                                                      "presence_tracked", "revoked_at"};
enum EventField : unsigned {
  kEventId,
  kScanId,
  kPesertaId,
  kGateId,
  kDeviceId,
  kAction,
  kOccurredAt,
  kRevision,
  kPresenceTracked,
  kRevokedAt,
};
constexpr unsigned kRequiredEventFields = 1u << kEventId | 1u << kScanId | 1u << kPesertaId | 1u << kGateId |
                                          1u << kAction | 1u << kOccurredAt | 1u << kPresenceTracked;

template <std::size_t N>
int key_index(const std::array<std::string_view, N>& keys, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// What a value event of the JSON reader is.
enum class Kind { Null, Bool, Number, String, Object, Array };

// The SAX reader: one frame per open object or array says what its values
// are; a value is checked and stored the moment it is read.
class ReplyReader {
 public:
  explicit ReplyReader(const PieceFeed& feed) : feed_(feed) {}

  bool null() { return place(Kind::Null); }
  bool boolean(bool v) {
    boolean_ = v;
    return place(Kind::Bool);
  }
  bool number_integer(std::int64_t v) { return number(static_cast<double>(v)); }
  bool number_unsigned(std::uint64_t v) { return number(static_cast<double>(v)); }
  bool number_float(double v, const std::string&) { return number(v); }
  bool string(std::string& v) {
    text_ = &v;
    return place(Kind::String);
  }
  bool binary(nlohmann::json::binary_t&) { return refuse("unexpected binary value"); }
  bool start_object(std::size_t) { return place(Kind::Object); }
  bool start_array(std::size_t) { return place(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    Level& top = stack_.back();
    if (top.frame == Frame::Skip) return true;
    top.slot = top.frame == Frame::Response ? key_index(kResponseKeys, name) : key_index(kEventKeys, name);
    if (top.slot < 0) return true;  // passed over with its value
    const unsigned bit = 1u << top.slot;
    if ((top.seen & bit) != 0) {
      return refuse("duplicate field `" + name + "` in " +
                    (top.frame == Frame::Response ? "SyncResponse" : "AttendanceEvent"));
    }
    top.seen |= bit;
    return true;
  }

  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) {
    // The reader's text without the excerpt of the reply it stopped in.
    std::string what = ex.what();
    const std::string quoted = "; last read: '" + last_token + "'";
    if (const auto at = what.find(quoted); at != std::string::npos) what.erase(at, quoted.size());
    if (error_.empty()) error_ = std::move(what);
    return false;
  }

  const std::string& error() const { return error_; }
  SyncResponse take() { return SyncResponse{std::move(cursor_), std::move(events_)}; }

 private:
  enum class Frame : std::uint8_t { Response, ResponseArray, Events, Event, EventArray, Skip };
  struct Level {
    Frame frame;
    int slot = -1;        // objects: the known key whose value comes next, -1 for another key
    unsigned count = 0;   // arrays: values read so far
    unsigned seen = 0;    // objects: known keys read so far
  };

  bool number(double v) {
    number_ = v;
    return place(Kind::Number);
  }

  bool refuse(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
    return false;
  }

  bool open(Frame frame) {
    if (stack_.size() >= kMaxReplyDepth) return refuse("nesting too deep");
    stack_.push_back(Level{frame});
    return true;
  }

  // A value (or the start of an object or array) in the place the frame
  // above it gives.
  bool place(Kind kind) {
    if (stack_.empty()) {
      if (feed_.began_with_byte_order_mark()) return refuse("byte-order mark before the JSON value");
      if (kind == Kind::Object) return open(Frame::Response);
      if (kind == Kind::Array) return open(Frame::ResponseArray);
      return refuse("SyncResponse is not an object");
    }
    Level& top = stack_.back();
    switch (top.frame) {
      case Frame::Skip:
        return pass_over(kind);
      case Frame::Response: {
        const int slot = std::exchange(top.slot, -1);
        return slot < 0 ? pass_over(kind) : response_value(slot, kind);
      }
      case Frame::ResponseArray: {
        const unsigned slot = top.count++;
        if (slot >= kResponseKeys.size()) return refuse("SyncResponse array holds more than 2 values");
        return response_value(static_cast<int>(slot), kind);
      }
      case Frame::Events:
        return event_start(kind);
      case Frame::Event: {
        const int slot = std::exchange(top.slot, -1);
        return slot < 0 ? pass_over(kind) : event_value(static_cast<unsigned>(slot), kind);
      }
      case Frame::EventArray: {
        const unsigned slot = top.count++;
        if (slot >= kEventKeys.size()) return refuse("AttendanceEvent array holds more than 10 values");
        return event_value(slot, kind);
      }
    }
    return refuse("unexpected value");
  }

  bool pass_over(Kind kind) {
    if (kind == Kind::Object || kind == Kind::Array) return open(Frame::Skip);
    return true;
  }

  bool response_value(int slot, Kind kind) {
    if (slot == 0) {
      if (kind == Kind::Null) {
        cursor_.reset();
        return true;
      }
      if (kind != Kind::String) return refuse("field `cursor` is not a string");
      cursor_ = std::move(*text_);
      return true;
    }
    if (kind != Kind::Array) return refuse("field `events` is not an array");
    return open(Frame::Events);
  }

  bool event_start(Kind kind) {
    if (kind != Kind::Object && kind != Kind::Array) return refuse("AttendanceEvent is not an object");
    // The scratch record keeps its texts' capacity from one event to the next.
    event_.event_id.clear();
    event_.scan_id.clear();
    event_.peserta_id.clear();
    event_.gate_id.clear();
    event_.device_id.reset();
    event_.action.clear();
    event_.occurred_at = 0;
    event_.revision.reset();
    event_.presence_tracked = true;
    event_.revoked_at.reset();
    present_ = 0;
    return open(kind == Kind::Object ? Frame::Event : Frame::EventArray);
  }

  bool event_value(unsigned field, Kind kind) {
    const std::string_view name = kEventKeys[field];
    const auto not_a = [&](std::string_view what) {
      return refuse("field `" + std::string(name) + "` is not " + std::string(what));
    };
    present_ |= 1u << field;
    switch (field) {
      case kDeviceId:
      case kRevision: {
        auto& target = field == kDeviceId ? event_.device_id : event_.revision;
        if (kind == Kind::Null) return true;
        if (kind != Kind::String) return not_a("a string");
        target.emplace(*text_);
        return true;
      }
      case kOccurredAt:
      case kRevokedAt:
        if (field == kRevokedAt && kind == Kind::Null) return true;
        if (kind != Kind::Number) return not_a("a number");
        if (!std::isfinite(number_)) return refuse("field `" + std::string(name) + "` is out of range");
        if (field == kOccurredAt) {
          event_.occurred_at = number_;
        } else {
          event_.revoked_at = number_;
        }
        return true;
      case kPresenceTracked:
        if (kind != Kind::Bool) return not_a("a boolean");
        event_.presence_tracked = boolean_;
        return true;
      default: {
        if (kind != Kind::String) return not_a("a string");
        std::string* const texts[] = {&event_.event_id, &event_.scan_id, &event_.peserta_id, &event_.gate_id,
                                      nullptr,          &event_.action};
        texts[field]->assign(*text_);
        return true;
      }
    }
  }

  bool close() {
    const Level top = stack_.back();
    stack_.pop_back();
    if (top.frame == Frame::EventArray && top.count != 9 && top.count != 10) {
      return refuse("AttendanceEvent array holds " + std::to_string(top.count) + " values");
    }
    if (top.frame != Frame::Event && top.frame != Frame::EventArray) return true;
    if (const unsigned missing = kRequiredEventFields & ~present_; missing != 0) {
      for (unsigned field = 0; field < kEventKeys.size(); ++field) {
        if ((missing & (1u << field)) != 0) return refuse("missing field `" + std::string(kEventKeys[field]) + "`");
      }
    }
    events_.push_back(event_);
    return true;
  }

  const PieceFeed& feed_;
  std::vector<Level> stack_;
  std::string error_;

  // The value being read.
  bool boolean_ = false;
  double number_ = 0;
  std::string* text_ = nullptr;

  // The event being read and the fields it has had so far.
  AttendanceEvent event_;
  unsigned present_ = 0;

  std::optional<std::string> cursor_;
  ReceivedEvents events_;
};

}  // namespace

Expected<SyncResponse> read_sync_response(const ReplyPieces& next_piece) {
  PieceFeed feed(next_piece);
  ReplyReader reader(feed);
  const bool ok = nlohmann::json::sax_parse(FeedCursor{&feed}, FeedCursor{}, &reader);
  if (!ok) return fail(reader.error().empty() ? std::string("invalid JSON") : reader.error());
  return reader.take();
}

Expected<SyncResponse> read_sync_response(std::string_view body) {
  bool given = false;
  const ReplyPieces whole = [&]() -> std::string_view {
    if (std::exchange(given, true)) return {};
    return body;
  };
  return read_sync_response(whole);
}

}  // namespace gate
