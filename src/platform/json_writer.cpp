/*
 * Writes a JSON value as text by walking objects and arrays itself, formatting floating-point
 * numbers with format_json_double and leaving other values to the library's serializer. The walker
 * and the serializer append to the same string, so the pieces come out in the order they are
 * visited. Both public overloads run the same template.
 */
#include "platform/json_writer.hpp"

#include <charconv>
#include <cmath>

namespace gate {

namespace {

template <class Json>
class Writer {
 public:
  Writer(std::string& out, int indent)
      : out_(out),
        indent_(indent),
        leaves_(nlohmann::detail::output_adapter<char>(out), ' ', nlohmann::detail::error_handler_t::replace) {}

  // Recurses through container, so the call depth grows with the nesting of the value. `depth`
  // counts the levels around the value and serves only for indentation.
  void write(const Json& value, int depth) {
    switch (value.type()) {
      case nlohmann::detail::value_t::object:
        container(value, depth, '{', '}', /*keys=*/true);
        break;
      case nlohmann::detail::value_t::array:
        container(value, depth, '[', ']', /*keys=*/false);
        break;
      case nlohmann::detail::value_t::number_float:
        out_ += format_json_double(value.template get<double>());
        break;
      default:
        leaves_.dump(value, false, false, 0);
        break;
    }
  }

 private:
  void newline(int depth) {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(indent_), ' ');
  }

  // Members sit one level deeper than the closing bracket. With indent 2, {"a":[]} becomes "{", a
  // line break, two blanks, "a": [], a line break and "}".
  void container(const Json& value, int depth, char open, char close, bool keys) {
    out_ += open;
    if (value.empty()) {
      out_ += close;
      return;
    }
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      if (keys) {
        // One string value reused for every key: no allocation per member.
        *key_.template get_ptr<typename Json::string_t*>() = it.key();
        // Keys go through the serializer as string values, so they get the same escaping and UTF-8
        // replacement as other strings.
        leaves_.dump(key_, false, false, 0);
        out_ += indent_ < 0 ? ":" : ": ";
      }
      write(*it, depth + 1);
    }
    newline(depth);
    out_ += close;
  }

  std::string& out_;
  int indent_;
  nlohmann::detail::serializer<Json> leaves_;
  // Must hold a string from the start: get_ptr yields null for a value of another type, and
  // container writes through that pointer.
  Json key_ = typename Json::string_t();
};

template <class Json>
std::string write_any(const Json& value, int indent) {
  std::string out;
  Writer<Json>(out, indent).write(value, 0);
  return out;
}

}  // namespace

std::string format_json_double(double value) {
  if (!std::isfinite(value)) return "null";
  // Fixed notation without a precision gives the shortest digits that read
  // back to the same value; 1.8e308 needs 309 digits before the point.
  char buf[400];
  // The buffer must also fit tiny values: 5e-324 takes "0." and 324 decimals, 326 characters.
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, result.ptr);
  // A whole value comes out without a point: 5.0 gives "5", which becomes "5.0" so that it still
  // reads as a floating-point number. 1.5 stays unchanged.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string write_json(const nlohmann::ordered_json& value, int indent) { return write_any(value, indent); }
std::string write_json(const nlohmann::json& value, int indent) { return write_any(value, indent); }

}  // namespace gate
