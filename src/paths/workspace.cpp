// Which checkout the program works in, the saved choice in settings.json,
// the benchmark program and the compiled-state check.
#include "paths/workspace.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "core/json.h"
#include "paths/atomic_write.h"
#include "platform/files.h"
#include "platform/system.h"

namespace tarn {

namespace {

enum class EntryKind { Absent, File, Folder };

// Metadata with links followed; any error counts as absent.
EntryKind entry_kind(const fs::path& path) {
  const auto status = file_status(path, FollowLinks::Yes);
  if (!status) return EntryKind::Absent;
  return status->kind == FileKind::Folder ? EntryKind::Folder : EntryKind::File;
}

bool existing_file(const fs::path& path) { return entry_kind(path) == EntryKind::File; }
bool existing_folder(const fs::path& path) { return entry_kind(path) == EntryKind::Folder; }

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  // An empty value names no folder (and would otherwise stand for the
  // current one): treated as unset.
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// The nearest checkout among `start` and its ancestors; `start` must
// already be canonical.
std::optional<fs::path> nearest_checkout(fs::path dir) {
  for (;;) {
    if (is_checkout(dir)) return dir;
    fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

// Reads settings.json's "tarnRoot" on nlohmann's SAX interface, so that only
// the rules of this file apply: the document must be one object; a repeated
// "tarnRoot" or one that is neither a string nor null spoils the whole file;
// everything else (other keys, repeated or not, and their values) is ignored.
class SettingsReader {
 public:
  using Json = nlohmann::json;
  bool invalid = false;
  std::optional<std::string> root;

  bool null() { return scalar(true, nullptr); }
  bool boolean(bool) { return scalar(false, nullptr); }
  bool number_integer(Json::number_integer_t) { return scalar(false, nullptr); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(false, nullptr); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(false, nullptr); }
  bool string(Json::string_t& value) { return scalar(false, &value); }
  bool binary(Json::binary_t&) { return scalar(false, nullptr); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    if (depth_ != 1) return true;
    awaiting_root_ = name == "tarnRoot";
    if (awaiting_root_) {
      if (seen_root_) return reject();
      seen_root_ = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return reject(); }

 private:
  bool reject() {
    invalid = true;
    return false;
  }
  // A scalar value; `is_null` for null, `text` for a string.
  bool scalar(bool is_null, Json::string_t* text) {
    if (depth_ == 0) return reject();  // the document is not an object
    if (depth_ == 1 && awaiting_root_) {
      awaiting_root_ = false;
      if (text) {
        root = *text;
      } else if (is_null) {
        root.reset();
      } else {
        return reject();
      }
    }
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0 && !object) return reject();
    if (depth_ == 1 && awaiting_root_) return reject();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool awaiting_root_ = false;
  bool seen_root_ = false;
};

}  // namespace

bool path_is_within(const fs::path& inner, const fs::path& outer) {
  auto components = [](const fs::path& p) {
    std::vector<fs::path> parts;
    for (const auto& part : p) {
      if (!part.empty()) parts.push_back(part);  // a trailing separator adds an empty name
    }
    return parts;
  };
  const auto in = components(inner);
  const auto out = components(outer);
  if (out.empty() || out.size() > in.size()) return false;
  // Both sides are meant to be canonical; a "." or ".." would make the
  // component test say nothing about where the path really leads.
  for (const auto* parts : {&in, &out}) {
    for (const auto& part : *parts) {
      if (part == "." || part == "..") return false;
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (in[i] != out[i]) return false;
  }
  return true;
}

bool is_checkout(const fs::path& dir) {
  const bool sources = (existing_file(dir / "Makefile") || existing_file(dir / "CMakeLists.txt")) &&
                       existing_file(dir / "Tarn.cpp") && existing_folder(dir / "include");
  if (sources) return true;
  const fs::path bin = dir / "build" / "bin";
  return existing_file(bin / kBenchmarkProgram) && existing_file(bin / kTrafficGenProgram) &&
         existing_file(bin / kPointerChaseProgram);
}

std::optional<fs::path> checkout_containing(const fs::path& path) {
  auto canonical = resolved_path(path);
  if (!canonical) return std::nullopt;
  return nearest_checkout(*canonical);
}

std::optional<fs::path> Workspace::saved_root() const {
  std::shared_lock lock(mutex_);
  return saved_;
}

void Workspace::set_saved_root(std::optional<fs::path> root) {
  std::unique_lock lock(mutex_);
  saved_ = std::move(root);
}

std::optional<fs::path> Workspace::configured_root() const {
  if (auto value = environment_value("TARN_ROOT"); value && is_checkout(*value)) return fs::path(*value);
  if (auto saved = saved_root(); saved && is_checkout(*saved)) return saved;
  if (auto program = current_executable()) {
    if (auto root = checkout_containing(*program)) return root;
  }
  return std::nullopt;
}

fs::path Workspace::root() const {
  if (auto root = configured_root()) return *root;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec || cwd.empty()) return ".";
  if (auto root = checkout_containing(cwd)) return *root;
  return cwd;
}

fs::path benchmark_binary_in(const fs::path& root) { return root / "build" / "bin" / kBenchmarkProgram; }

fs::path Workspace::benchmark_binary() const {
  if (auto value = environment_value("TARN_BINARY"); value && entry_kind(*value) != EntryKind::Absent) {
    return fs::path(*value);
  }
  return benchmark_binary_in(root());
}

std::optional<std::string> read_settings_root(const fs::path& data_folder) {
  // Only a regular file is read: a folder, a pipe or a device under that
  // name counts as no setting and cannot block start-up; nor can a file of
  // more than 1 MiB (the limit of a run record) fill the memory.
  std::string text;
  if (read_regular_file(data_folder / kSettingsFile, text, kSettingsLimit) != FileRead::Ok) return std::nullopt;
  SettingsReader reader;
  bool ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!ok || reader.invalid) return std::nullopt;
  return reader.root;
}

Result<std::string> settings_text(const std::string& root) {
  Json settings = Json::object();
  settings["tarnRoot"] = root;
  try {
    // The strict error handler: a root that is not valid UTF-8 is refused
    // with the writer's own message rather than written with replacements.
    return settings.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return error(e.what());
  }
}

void Workspace::load_saved_root(const fs::path& data_folder) {
  std::optional<fs::path> root;
  if (auto stored = read_settings_root(data_folder)) root = checkout_containing(*stored);
  set_saved_root(std::move(root));
}

Result<fs::path> Workspace::save_root(const fs::path& data_folder, const std::string& chosen) {
  auto root = checkout_containing(chosen);
  if (!root) {
    return error(chosen +
                 " is not inside a Tarn checkout. Select the checkout or one of its folders, such as build or "
                 "build/bin.");
  }
  std::error_code ec;
  fs::create_directories(data_folder, ec);
  if (ec) return error("Could not save the Tarn folder in " + data_folder.string() + ": " + ec.message());
  auto text = TRY(settings_text(root->string()));
  TRY(write_file_atomically(data_folder / kSettingsFile, text));
  set_saved_root(*root);
  return *root;
}

std::optional<std::string> compiled_state_problem(const fs::path& root, const fs::path& program) {
  const auto info = file_status(program, FollowLinks::Yes);
  if (!info) {
    return "Tarn has not been compiled yet (the benchmark binary is missing from " + program.string() + ").";
  }
  if (info->kind != FileKind::File) {
    return program.string() +
           " exists but cannot be executed.\n\nCheck its permissions (chmod +x), and that the filesystem it lives "
           "on is not mounted noexec.";
  }
  const fs::path folder = program.has_parent_path() ? program.parent_path() : root;
  std::string missing;
  for (const char* name : {kTrafficGenProgram, kPointerChaseProgram}) {
    if (entry_kind(folder / name) == EntryKind::Absent) {
      if (!missing.empty()) missing += ", ";
      missing += name;
    }
  }
  if (missing.empty()) return std::nullopt;
  return "Tarn is only partly compiled. The benchmark components missing from " + folder.string() + " are: " +
         missing + ".";
}

}  // namespace tarn
