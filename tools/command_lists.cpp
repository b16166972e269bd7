// Build-time tool that writes the lists of command names from the command
// table (src/main/command_table.cpp), so that the names exist in one place:
//
//   command_lists shell <shell folder> <out folder>
//       the shell folder as the program embeds it: every file as it is,
//       except permissions.json. Its source holds the shell's own part (its
//       event commands and the windows that may invoke); the tool adds
//       "commands" (every command of the table, in name order) and the
//       capability's "allow" list (those commands and the shell's own).
//   command_lists page <out commands.js>
//       the page's module of command names: the commands the bridge sends
//       one after another (page_queues).
//
// A file is written only when its bytes change, so that a rebuilt backend
// with the same table rebuilds nothing after it.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"
#include "main/dispatch.h"
#include "tool_files.h"

namespace fs = std::filesystem;

namespace {

using tools::fail;
using tools::read_file;

void write_if_changed(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  if (fs::exists(path, ec) && read_file(path) == bytes) return;
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) fail("cannot write " + path.string());
}

std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const auto& entry : tarn::command_table()) names.emplace_back(entry.name);
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) fail("the command table names a command twice");
  return names;
}

std::string quoted(const std::string& text) { return tarn::Json(text).dump(); }

// One entry a line at the given indent: ["a", "b"] as
//   "a",
//   "b"
std::string list_lines(const std::vector<std::string>& items, const std::string& indent) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i)
    out += indent + quoted(items[i]) + (i + 1 < items.size() ? ",\n" : "\n");
  return out;
}

std::string permissions_file(const std::string& source_text) {
  auto source = tarn::parse_json_strict(source_text);
  if (!source) fail("the permission source is not valid JSON: " + source.message());
  if (!source->is_object() || source->contains("commands"))
    fail("the permission source holds the shell's own part only; the commands come from the command table");
  const tarn::Json& events = source->at("eventCommands");
  const tarn::Json& windows = source->at("capability").at("windows");
  if (source->at("capability").contains("allow")) fail("the capability's allow list comes from the command table");

  const std::vector<std::string> commands = command_names();
  // The shell's own commands stand where its plugin commands ("plugin:…")
  // sort among the command names: after open_website.
  std::vector<std::pair<std::string, std::string>> allowed;  // (order, name)
  for (const std::string& name : commands) allowed.emplace_back(name, name);
  for (const auto& [key, name] : events.items()) allowed.emplace_back("plugin:" + name.get<std::string>(), name);
  std::stable_sort(allowed.begin(), allowed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> allow;
  for (const auto& [order, name] : allowed) allow.push_back(name);

  std::string out = "{\n  \"commands\": [\n" + list_lines(commands, "    ") + "  ],\n";
  out += "  \"eventCommands\": {\n";
  std::size_t i = 0;
  for (const auto& [key, name] : events.items())
    out += "    " + quoted(key) + ": " + quoted(name.get<std::string>()) + (++i < events.size() ? ",\n" : "\n");
  out += "  },\n  \"capability\": {\n";
  std::string window_list;
  for (const auto& label : windows) window_list += (window_list.empty() ? "" : ", ") + quoted(label.get<std::string>());
  out += "    \"windows\": [" + window_list + "],\n";
  out += "    \"allow\": [\n" + list_lines(allow, "      ") + "    ]\n  }\n}\n";
  return out;
}

std::string page_module() {
  std::vector<std::string> queued;
  for (const auto& entry : tarn::command_table())
    if (tarn::page_queues(entry)) queued.emplace_back(entry.name);
  std::string out =
      "// Written by the build from the command table (src/main/command_table.cpp).\n"
      "\n"
      "// The commands whose work holds the workspace guard, which the bridge sends\n"
      "// one after another.\n"
      "export const WORKSPACE_COMMANDS = Object.freeze([\n";
  for (const std::string& name : queued) out += "  '" + name + "',\n";
  out += "]);\n";
  return out;
}

void write_shell_folder(const fs::path& source, const fs::path& out) {
  std::vector<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    const fs::path rel = fs::relative(entry.path(), source);
    const std::string bytes = read_file(entry.path());
    write_if_changed(out / rel, rel == "permissions.json" ? permissions_file(bytes) : bytes);
    written.push_back(rel.generic_string());
  }
  if (std::find(written.begin(), written.end(), "permissions.json") == written.end())
    fail("no permissions.json in " + source.string());
  // A file removed from the source leaves the embedded folder too.
  std::vector<fs::path> stale;
  for (const auto& entry : fs::recursive_directory_iterator(out))
    if (entry.is_regular_file() &&
        std::find(written.begin(), written.end(), fs::relative(entry.path(), out).generic_string()) == written.end())
      stale.push_back(entry.path());
  for (const fs::path& path : stale) fs::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "shell") {
      write_shell_folder(args[1], args[2]);
    } else if (args.size() == 2 && args[0] == "page") {
      write_if_changed(args[1], page_module());
    } else {
      fail("usage: command_lists shell <shell folder> <out folder> | command_lists page <out commands.js>");
    }
  } catch (const std::exception& e) {
    std::cerr << "command_lists: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
