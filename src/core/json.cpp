// JSON helpers: strict parsing, text in declared key order, shortest numbers.
#include "core/json.h"

#include <charconv>
#include <cstdint>
#include <cmath>
#include <set>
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

// SAX handler that builds the document like nlohmann's DOM parser but fails on
// a key that its object already holds.
class StrictSax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit StrictSax(Json& root) : Base(root, false) {}

  bool start_object(std::size_t n) {
    keys_.emplace_back();
    return Base::start_object(n);
  }
  bool end_object() {
    keys_.pop_back();
    return Base::end_object();
  }
  bool key(Json::string_t& k) {
    if (!keys_.back().insert(k).second) {
      duplicate_ = k;
      return false;
    }
    return Base::key(k);
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    message_ = ex.what();
    (void)position;
    (void)token;
    return false;
  }

  std::optional<std::string> duplicate_;
  std::string message_;

 private:
  std::vector<std::set<std::string>> keys_;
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

std::string shortest_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

}  // namespace tarn
