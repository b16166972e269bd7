// Reading the shell configuration files into ShellConfig.
#include "main/shell_config.h"

#include <algorithm>
#include <set>
#include <vector>

#include "core/json.h"
#include "main/windows.h"

namespace tarn {

namespace {

// A problem found in one file; caught by read_shell_config, which turns it
// into the error sentence.
struct Problem {
  // Holds the message already prefixed with the file's name; read_shell_config wraps it into the
  // final error sentence.
  std::string text;
};

// Field access that names the file and the key when something is missing or
// of the wrong kind.
class Document {
 public:
  // Loads and parses the named file at once, so every reader gets a JSON object or a Problem
  // naming the file: a missing file, invalid JSON and a non-object root each fail here.
  Document(const ShellFileSource& files, std::string name) : name_(std::move(name)) {
    auto bytes = files(name_);
    if (!bytes) fail("the file is missing");
    auto parsed = parse_json_strict(*bytes);
    if (!parsed) fail("not valid JSON: " + parsed.message());
    root_ = std::move(*parsed);
    if (!root_.is_object()) fail("not a JSON object");
  }

  const Json& root() const { return root_; }

  // Throws rather than returns, which lets every reader stop at the first problem without checking
  // results.
  [[noreturn]] void fail(const std::string& what) const { throw Problem{name_ + ": " + what}; }

  const Json& at(const Json& object, const std::string& key) const {
    // A parent that is not an object is also reported as a missing key.
    if (!object.is_object() || !object.contains(key)) fail("missing key \"" + key + "\"");
    return object.at(key);
  }
  const Json& object(const Json& parent, const std::string& key) const {
    const Json& value = at(parent, key);
    if (!value.is_object()) fail("\"" + key + "\" must be an object");
    return value;
  }
  std::string text(const Json& object, const std::string& key) const {
    const Json& value = at(object, key);
    if (!value.is_string()) fail("\"" + key + "\" must be text");
    return value.get<std::string>();
  }
  int whole_number(const Json& object, const std::string& key) const {
    const Json& value = at(object, key);
    // Only integers from 0 to 100000 inclusive pass, which also keeps the get<int> below within
    // range; a negative or fractional value fails.
    if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() > 100000)
      fail("\"" + key + "\" must be a whole number");
    return value.get<int>();
  }
  bool flag(const Json& object, const std::string& key) const {
    const Json& value = at(object, key);
    if (!value.is_boolean()) fail("\"" + key + "\" must be true or false");
    return value.get<bool>();
  }
  std::vector<std::string> texts(const Json& object, const std::string& key) const {
    return texts_in(at(object, key), key);
  }
  // The texts of a list found under `key`.
  std::vector<std::string> texts_in(const Json& value, const std::string& key) const {
    // Used directly for values that sit in a list rather than under a key; `key` then only names
    // the list in the message.
    if (!value.is_array()) fail("\"" + key + "\" must be a list");
    std::vector<std::string> out;
    for (const Json& item : value) {
      if (!item.is_string()) fail("\"" + key + "\" must list texts");
      out.push_back(item.get<std::string>());
    }
    return out;
  }

 private:
  std::string name_;
  Json root_;
};

// "major.minor.patch" with an optional "-pre-release" tag.
bool is_version(const std::string& text) {
  // Only the text before the first '-' is checked; with no '-', find gives npos and the whole text
  // is kept. For "1.2.3-rc1" the core "1.2.3" yields three parts and passes.
  const std::string core = text.substr(0, text.find('-'));
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(core.find('.', start), core.size());
    const std::string_view part(core.data() + start, end - start);
    // Each part must be one to six digits, so "1..2.3" fails on its empty part.
    if (part.empty() || part.size() > 6 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    ++parts;
    if (end == core.size()) break;
    start = end + 1;
  }
  return parts == 3;
}

// The width and height in a PNG file's header; none when it is no PNG.
std::optional<std::pair<unsigned, unsigned>> png_size(const std::string& bytes) {
  // The bytes must start with the eight-byte PNG signature and carry the IHDR chunk type at offset
  // 12; 24 bytes are enough to cover both dimensions.
  static const std::string signature("\x89PNG\r\n\x1a\n", 8);
  if (bytes.size() < 24 || bytes.compare(0, 8, signature) != 0 || bytes.compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  auto big_endian = [&](std::size_t at) {
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  // The width sits at offset 16 and the height at offset 20, each four bytes with the most
  // significant byte first.
  return std::make_pair(big_endian(16), big_endian(20));
}

// Each website value must be text. Each program icon is loaded through the same file source and
// kept as raw PNG bytes only when it is a square PNG.
void read_identity(const ShellFileSource& files, ShellConfig& config) {
  const Document doc(files, "identity.json");
  const Json& root = doc.root();
  config.product_name = doc.text(root, "productName");
  config.version = doc.text(root, "version");
  if (!is_version(config.version)) doc.fail("version \"" + config.version + "\" is not major.minor.patch");
  config.identifier = doc.text(root, "identifier");
  for (const auto& [key, value] : doc.object(root, "websites").items()) {
    if (!value.is_string()) doc.fail("website \"" + key + "\" must be text");
    config.websites.emplace_back(key, value.get<std::string>());
  }
  for (const std::string& name : doc.texts(doc.object(root, "icons"), "programIcons")) {
    auto png = files(name);
    if (!png) doc.fail("the icon \"" + name + "\" is missing");
    auto size = png_size(*png);
    if (!size) doc.fail("the icon \"" + name + "\" is not a PNG image");
    if (size->first != size->second) doc.fail("the icon \"" + name + "\" is not square");
    config.icon_pngs.push_back(std::move(*png));
  }
}

WindowDescription read_window(const Document& doc, const Json& entry) {
  static const std::set<std::string> known = {"label",       "url",         "title",       "width",     "height",
                                              "minWidth",    "minHeight",   "center",      "resizable", "fullscreen",
                                              "decorations", "alwaysOnTop", "skipTaskbar", "visible",   "create"};
  // Any key outside the known set fails, so a misspelt option is not silently ignored.
  if (!entry.is_object()) doc.fail("\"windows\" must list objects");
  for (const auto& [key, value] : entry.items())
    if (!known.count(key)) doc.fail("unknown key \"" + key + "\"");
  WindowDescription window;
  window.label = doc.text(entry, "label");
  window.url = doc.text(entry, "url");
  window.title = doc.text(entry, "title");
  window.width = doc.whole_number(entry, "width");
  window.height = doc.whole_number(entry, "height");
  // Label, url, title, width and height are required. The minimum sizes and the flags are read
  // only when present; otherwise the WindowDescription defaults stay.
  if (entry.contains("minWidth")) window.min_width = doc.whole_number(entry, "minWidth");
  if (entry.contains("minHeight")) window.min_height = doc.whole_number(entry, "minHeight");
  auto flag = [&](const char* key, bool& field) {
    if (entry.contains(key)) field = doc.flag(entry, key);
  };
  flag("center", window.center);
  flag("resizable", window.resizable);
  flag("fullscreen", window.fullscreen);
  flag("decorations", window.decorations);
  flag("alwaysOnTop", window.always_on_top);
  flag("skipTaskbar", window.skip_taskbar);
  flag("visible", window.visible);
  flag("create", window.create_at_start);
  return window;
}

void read_windows(const ShellFileSource& files, ShellConfig& config) {
  const Document doc(files, "windows.json");
  const Json& list = doc.at(doc.root(), "windows");
  if (!list.is_array()) doc.fail("\"windows\" must be a list");
  // The set of labels serves both the duplicate check and the final check that the main and splash
  // windows are described.
  std::set<std::string> labels;
  for (const Json& entry : list) {
    config.windows.push_back(read_window(doc, entry));
    // A duplicate fails after its window was appended, but any failure discards the whole config.
    if (!labels.insert(config.windows.back().label).second)
      doc.fail("the label \"" + config.windows.back().label + "\" is used twice");
  }
  // The program builds these two itself (the splash hand-over).
  for (const char* label : {kMainLabel, kSplashLabel})
    if (!labels.count(label)) doc.fail("no window is labelled \"" + std::string(label) + "\"");
}

void read_security(const ShellFileSource& files, ShellConfig& config) {
  const Document doc(files, "security.json");
  const Json& directives = doc.at(doc.root(), "contentSecurityPolicy");
  // A value that is not a list fails, and so does an empty list.
  if (!directives.is_array() || directives.empty()) doc.fail("\"contentSecurityPolicy\" must list directives");
  std::string policy;
  for (const Json& directive : directives) {
    const std::vector<std::string> words = doc.texts_in(directive, "contentSecurityPolicy");
    // Each directive lists its name and then at least one source; every word must be non-empty and
    // free of spaces, semicolons, commas, tabs and line breaks.
    if (words.size() < 2) doc.fail("a directive needs a name and at least one source");
    for (const std::string& word : words)
      if (word.empty() || word.find_first_of(" ;,\t\r\n") != std::string::npos)
        doc.fail("\"" + word + "\" is not a single policy word");
    if (!policy.empty()) policy += "; ";
    // Words are joined by spaces and directives by "; ", so
    // [["default-src","'self'"],["img-src","data:"]] becomes "default-src 'self'; img-src data:".
    for (std::size_t i = 0; i < words.size(); ++i) policy += (i ? " " : "") + words[i];
  }
  config.content_security_policy = policy;
  config.style_nonce_placeholder = doc.text(doc.root(), "styleNoncePlaceholder");
  if (config.style_nonce_placeholder.empty()) doc.fail("\"styleNoncePlaceholder\" must not be empty");
}

void read_permissions(const ShellFileSource& files, ShellConfig& config) {
  const Document doc(files, "permissions.json");
  // The command list and the two event command names serve only to check the allow list; only the
  // capability's windows and allowed names go into the config.
  const std::vector<std::string> commands = doc.texts(doc.root(), "commands");
  const Json& events = doc.object(doc.root(), "eventCommands");
  const std::string listen = doc.text(events, "listen"), unlisten = doc.text(events, "unlisten");
  const Json& capability = doc.object(doc.root(), "capability");
  config.invoke_windows = doc.texts(capability, "windows");
  config.allowed_commands = doc.texts(capability, "allow");
  for (const std::string& name : config.allowed_commands) {
    const bool known =
        std::find(commands.begin(), commands.end(), name) != commands.end() || name == listen || name == unlisten;
    // An allowed name must be a listed command or exactly the listen or unlisten name; the first
    // unknown one fails.
    if (!known) doc.fail("the capability allows \"" + name + "\", which is no command");
  }
}

}  // namespace

// Reads the four files in a fixed order and stops at the first Problem, whose text becomes a
// single error sentence; the partly filled config is then dropped.
Result<ShellConfig> read_shell_config(const ShellFileSource& files) {
  ShellConfig config;
  try {
    read_identity(files, config);
    read_windows(files, config);
    read_security(files, config);
    read_permissions(files, config);
  } catch (const Problem& problem) {
    return error("The shell configuration could not be read: " + problem.text + ".");
  }
  return config;
}

}  // namespace tarn
