// JSON helpers: strict parsing, text in declared key order, shortest numbers.
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_set>
#include <vector>

namespace tarn {

namespace {

// The JSON library writes a whole-number double with a trailing ".0"; the
// shortest text that reads back as the same value has none. Doubles that hold
// an exact integer within the range where every integer is representable are
// written as integers; every other double keeps the library's shortest form.
bool needs_integral_rewrite(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float: {
      double d = value.get<double>();
      return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0;
    }
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& item : value)
        if (needs_integral_rewrite(item)) return true;
      return false;
    default:
      return false;
  }
}

void rewrite_integral_doubles(Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0)
        value = static_cast<std::int64_t>(d);
      break;
    }
    case Json::value_t::array:
    case Json::value_t::object:
      for (auto& item : value) rewrite_integral_doubles(item);
      break;
    default:
      break;
  }
}

std::string dump(const Json& value, int indent) {
  if (!needs_integral_rewrite(value)) return value.dump(indent, ' ', false, Json::error_handler_t::replace);
  Json copy = value;
  rewrite_integral_doubles(copy);
  return copy.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string json_text(const Json& value) { return dump(value, -1); }

std::string json_pretty(const Json& value, int indent) { return dump(value, indent); }

Json json_number(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

Json json_number(std::optional<double> value) {
  if (!value) return nullptr;
  return json_number(*value);
}

namespace {

// The JSON library reads a number with the C library's strtod after putting
// the first byte of the locale's decimal point where the text has its '.'.
// Where that point is longer than one byte (U+066B in ps_AF), strtod stops
// there and 12.5 reads as 12. The handler below reads such a token again.

// The token with its '.' put back: the only byte of a number token that is
// no digit, sign or exponent mark stands for the point.
std::string token_with_point(std::string token) {
  for (char& c : token)
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == 'e' || c == 'E')) c = '.';
  return token;
}

// The number a float token writes, as strtod reads it in the C locale;
// none when it is too large for a double.
std::optional<double> document_double(double library_value, const std::string& token) {
  const std::string text = token_with_point(token);
  // The library read a '.' itself: its value is the C locale's.
  if (text == token) return library_value;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size()) return value;
  // Out of range: a negative exponent makes it too small, which reads as a
  // zero of its sign.
  const std::size_t exponent = text.find_first_of("eE");
  if (ec == std::errc::result_out_of_range && exponent != std::string::npos && exponent + 1 < text.size() &&
      text[exponent + 1] == '-')
    return text.front() == '-' ? -0.0 : 0.0;
  return std::nullopt;
}

// SAX handler that builds the document and fails on a key that its object
// already holds. Keys are checked in a hash set per open object and members
// appended at the end, so a wide object costs linear time (the library's own
// builder looks each new key up in the ordered object, which is quadratic).
class StrictSax {
 public:
  explicit StrictSax(Json& root) : root_(root) {}

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(Json::number_integer_t v) { return value(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& token) {
    std::optional<double> read = document_double(v, token);
    if (read) return value(*read);
    message_ = "[json.exception.out_of_range.406] number overflow parsing '" + token_with_point(token) + "'";
    return false;
  }
  bool string(Json::string_t& v) { return value(std::move(v)); }
  bool binary(Json::binary_t& v) { return value(std::move(v)); }

  bool start_object(std::size_t) {
    Json* object = place(Json::object());
    stack_.push_back(object);
    keys_.emplace_back();
    return true;
  }
  bool key(Json::string_t& k) {
    if (!keys_.back().insert(k).second) {
      duplicate_ = k;
      return false;
    }
    auto& members = static_cast<Json::object_t::Container&>(stack_.back()->get_ref<Json::object_t&>());
    members.emplace_back(std::move(k), nullptr);
    slot_ = &members.back().second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(place(Json::array()));
    keys_.emplace_back();  // keeps keys_ in step with stack_
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    message_ = ex.what();
    return false;
  }

  std::optional<std::string> duplicate_;
  std::string message_;

 private:
  template <class V>
  bool value(V&& v) {
    place(Json(std::forward<V>(v)));
    return true;
  }
  // Puts a value where the document expects the next one: the root, the
  // member whose key came last, or the end of the open array.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& open = *stack_.back();
    if (open.is_array()) {
      auto& items = open.get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  Json& root_;
  std::vector<Json*> stack_;
  std::vector<std::unordered_set<std::string>> keys_;
  Json* slot_ = nullptr;
};

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
  Json root;
  StrictSax sax(root);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                            /*strict=*/true);
  if (!ok || sax.duplicate_ || !sax.message_.empty()) {
    if (sax.duplicate_) return error("duplicate key \"" + *sax.duplicate_ + "\"");
    if (!sax.message_.empty()) return error(sax.message_);
    return error("invalid JSON");
  }
  return root;
}

std::optional<std::uint64_t> json_unsigned(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> json_signed(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::string shortest_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

}  // namespace tarn
