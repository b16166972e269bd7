// Response headers of served pages and the shell's rejection texts.
#include "platform/shell_host.h"

#include <strings.h>

namespace tarn {

namespace {
// Header names match when they have the same length and equal letters ignoring case, so
// "Content-Type" matches "content-type" but "Content" does not match "Content-Type".
bool same_header_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}
}  // namespace

// Drops every entry with this name in any letter case, then appends, so at most one entry per name
// remains and a replaced header moves to the end.
void HttpHeaders::set(const std::string& name, const std::string& value) {
  std::erase_if(entries_, [&](const auto& e) { return same_header_name(e.first, name); });
  entries_.emplace_back(name, value);
}

// Answers the first entry whose name matches ignoring case, or none when no entry has it.
std::optional<std::string> HttpHeaders::get(const std::string& name) const {
  for (const auto& [n, v] : entries_)
    if (same_header_name(n, name)) return v;
  return std::nullopt;
}

std::string command_not_found_sentence(const std::string& name) {
  return "The command " + name + " was not found.";
}

std::string command_not_allowed_sentence(const std::string& name) {
  return "The command " + name + " is not allowed.";
}

std::string command_refused_for_window_sentence(const std::string& name, const std::string& label) {
  return "The command " + name + " is not allowed from the window \"" + label + "\".";
}

}  // namespace tarn
