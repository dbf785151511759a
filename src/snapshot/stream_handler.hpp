#pragma once
// What the streaming readers of peserta.json and the ACL files share: a
// base that turns the parser's events into per-container callbacks of the
// derived reader, and the small value rules they apply while the document
// streams (trimmed strings, identifier text, key comparison).
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "snapshot/credential.hpp"
#include "snapshot/snapshot_source.hpp"

namespace gate::snapshot_detail {

using Kind = JsonScalar::Kind;

inline void assign_scalar(JsonScalar& target, Kind kind, bool b, std::int64_t i, std::uint64_t u,
                          const std::string* s) {
  target.kind = kind;
  target.boolean = b;
  target.integer = i;
  target.unsigned_value = u;
  if (s != nullptr) {
    target.text.assign(*s);
  } else {
    target.text.clear();
  }
}

// Streams events into on_scalar / on_container / on_end of a derived
// handler; containers the handler does not want are skipped by depth. Only
// an object at the document's top is read (as Ctx::Top): any other document
// value is passed over.
template <class Derived, class Ctx>
class StreamHandler : public JsonEvents {
 public:
  bool null() override { return scalar(Kind::Null, false, 0, 0, nullptr); }
  bool boolean(bool v) override { return scalar(Kind::Boolean, v, 0, 0, nullptr); }
  bool number_integer(std::int64_t v) override {
    return v >= 0 ? scalar(Kind::Unsigned, false, v, static_cast<std::uint64_t>(v), nullptr)
                  : scalar(Kind::Integer, false, v, 0, nullptr);
  }
  bool number_unsigned(std::uint64_t v) override { return scalar(Kind::Unsigned, false, 0, v, nullptr); }
  bool number_float(double, const std::string&) override { return scalar(Kind::Float, false, 0, 0, nullptr); }
  bool string(std::string& v) override { return scalar(Kind::String, false, 0, 0, &v); }
  bool start_object() override { return container(true); }
  bool start_array() override { return container(false); }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }
  bool key(std::string& name) override {
    if (skip_ == 0) self().on_key(name);
    return true;
  }

 protected:
  // Depth of the skipped container the parser is in (0: none).
  std::size_t skip_ = 0;
  void skip_value() { skip_ = 1; }
  // The containers being read, innermost last (empty: at the document's top).
  std::vector<Ctx> ctx_;

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
  bool scalar(Kind k, bool b, std::int64_t i, std::uint64_t u, const std::string* s) {
    if (skip_ == 0 && !ctx_.empty()) self().on_scalar(k, b, i, u, s);
    return true;
  }
  bool container(bool object) {
    if (skip_ > 0) {
      ++skip_;
    } else if (!ctx_.empty()) {
      self().on_container(object);
    } else if (object) {
      ctx_.push_back(Ctx::Top);
    } else {
      skip_value();
    }
    return true;
  }
  bool end() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    const Ctx done = ctx_.back();
    ctx_.pop_back();
    self().on_end(done);
    return true;
  }
};

inline std::optional<std::string_view> trimmed_string(const JsonScalar& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string_view t = quick_trim(v.text);
  if (t.empty()) return std::nullopt;
  return t;
}

// json_id_text as a view: of the value's text, or of `digits` for integers.
struct IdDigits {
  char text[24];
};
inline std::optional<std::string_view> id_view(const JsonScalar& value, IdDigits& digits) {
  switch (value.kind) {
    case Kind::Integer: {
      const auto r = std::to_chars(std::begin(digits.text), std::end(digits.text), value.integer);
      return std::string_view(digits.text, static_cast<std::size_t>(r.ptr - digits.text));
    }
    case Kind::Unsigned: {
      const auto r = std::to_chars(std::begin(digits.text), std::end(digits.text), value.unsigned_value);
      return std::string_view(digits.text, static_cast<std::size_t>(r.ptr - digits.text));
    }
    case Kind::String: return trimmed_string(value);
    default: return std::nullopt;
  }
}

// Compares a key with a literal of the same length known at compile time.
template <std::size_t N>
inline bool key_is(std::string_view key, const char (&literal)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), literal, N - 1) == 0;
}

}  // namespace gate::snapshot_detail
