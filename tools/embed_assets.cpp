// Build-time tool that turns the built page and the shell configuration into
// C++ sources.
//
//   embed_assets page <built page folder> <out.cpp>
//       every file named in <folder>/manifest.txt, Brotli-compressed, as the
//       table behind load_page_asset
//   embed_assets shell <shell folder> <out.cpp>
//       generate_app_context() from identity.json, windows.json,
//       security.json, permissions.json and the icons they name
//
// Every input is checked; a malformed one stops the build with a message that
// names the file and what is wrong.

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <png.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) fail("cannot read " + path.string());
    return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
    const fs::path temp = path.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) fail("cannot write " + temp.string());
    }
    fs::rename(temp, path);
}

// A C++ string literal; every byte outside printable ASCII, and the quote,
// backslash and '?' (trigraphs), as a three-digit octal escape.
std::string cpp_literal(std::string_view bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
        }
    }
    return out + "\"";
}

std::string cpp_string(std::string_view bytes) {
    return "std::string(" + cpp_literal(bytes) + ", " + std::to_string(bytes.size()) + ")";
}

std::string byte_array(const std::string& name, std::string_view bytes) {
    std::string out = "const unsigned char " + name + "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) out += "\n  ";
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
        out += ',';
    }
    if (bytes.empty()) out += "0";
    return out + "\n};\n";
}

std::string brotli_compress(const std::string& raw, const std::string& what) {
    std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
    if (size == 0) size = raw.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                               reinterpret_cast<const uint8_t*>(raw.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        fail("Brotli could not compress " + what);
    }
    out.resize(size);
    // Read it back, so that a table that builds is a table that serves.
    std::string check(raw.size(), '\0');
    std::size_t check_size = check.size();
    if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const uint8_t*>(out.data()), &check_size,
                                reinterpret_cast<uint8_t*>(check.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        check_size != raw.size() || check != raw) {
        fail("Brotli round trip failed for " + what);
    }
    return out;
}

// ---- page ---------------------------------------------------------------

bool safe_asset_path(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return std::all_of(path.begin(), path.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

void embed_page(const fs::path& dist, const fs::path& out_cpp) {
    std::istringstream manifest(read_file(dist / "manifest.txt"));
    std::vector<std::string> paths;
    for (std::string line; std::getline(manifest, line);) {
        if (line.empty()) continue;
        if (!safe_asset_path(line)) fail("manifest.txt: unsafe asset path \"" + line + "\"");
        paths.push_back(line);
    }
    std::sort(paths.begin(), paths.end());
    if (std::adjacent_find(paths.begin(), paths.end()) != paths.end()) fail("manifest.txt: repeated asset path");
    if (paths.empty()) fail("manifest.txt names no asset");

    std::string code =
        "// Generated by embed_assets from the built page. Do not edit.\n"
        "#include \"page_assets/page_assets_data.h\"\n\n"
        "namespace tarn::page_assets_data {\nnamespace {\n";
    std::string table = "}  // namespace\n\nconst Entry entries[] = {\n";
    std::size_t raw_total = 0, packed_total = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string raw = read_file(dist / paths[i]);
        const std::string packed = brotli_compress(raw, paths[i]);
        raw_total += raw.size();
        packed_total += packed.size();
        const std::string name = "asset_" + std::to_string(i);
        code += byte_array(name, packed);
        table += "  {" + cpp_literal(paths[i]) + ", " + name + ", " + std::to_string(packed.size()) + ", " +
                 std::to_string(raw.size()) + "},\n";
    }
    table += "};\n\nconst std::size_t entry_count = " + std::to_string(paths.size()) +
             ";\n\n}  // namespace tarn::page_assets_data\n";
    write_file(out_cpp, code + table);
    std::cout << "embed_assets: " << paths.size() << " page assets, " << raw_total << " bytes stored as "
              << packed_total << "\n";
}

// ---- shell --------------------------------------------------------------

Json read_json(const fs::path& path) {
    try {
        return Json::parse(read_file(path));
    } catch (const Json::exception& error) {
        fail(path.filename().string() + ": not valid JSON: " + error.what());
    }
}

// Field access that names the file and the key when something is missing or
// of the wrong kind.
struct Doc {
    std::string file;
    const Json& json;

    const Json& at(const Json& object, const std::string& key) const {
        if (!object.is_object() || !object.contains(key)) fail(file + ": missing key \"" + key + "\"");
        return object.at(key);
    }
    std::string text(const Json& object, const std::string& key) const {
        const Json& value = at(object, key);
        if (!value.is_string()) fail(file + ": \"" + key + "\" must be text");
        return value.get<std::string>();
    }
    int integer(const Json& object, const std::string& key) const {
        const Json& value = at(object, key);
        if (!value.is_number_integer()) fail(file + ": \"" + key + "\" must be a whole number");
        return value.get<int>();
    }
    bool flag(const Json& object, const std::string& key) const {
        const Json& value = at(object, key);
        if (!value.is_boolean()) fail(file + ": \"" + key + "\" must be true or false");
        return value.get<bool>();
    }
    std::vector<std::string> texts(const Json& value, const std::string& key) const {
        if (!value.is_array()) fail(file + ": \"" + key + "\" must be a list");
        std::vector<std::string> out;
        for (const Json& item : value) {
            if (!item.is_string()) fail(file + ": \"" + key + "\" must list texts");
            out.push_back(item.get<std::string>());
        }
        return out;
    }
};

std::string optional_int(const Doc& doc, const Json& object, const std::string& key) {
    const Json& value = doc.at(object, key);
    if (value.is_null()) return "std::nullopt";
    if (!value.is_number_integer()) fail(doc.file + ": \"" + key + "\" must be a whole number or null");
    return std::to_string(value.get<int>());
}

std::string text_list(const std::vector<std::string>& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + cpp_string(items[i]);
    return out + "}";
}

struct Png {
    int width = 0, height = 0;
    std::string rgba;
};

Png decode_png(const std::string& bytes, const std::string& what) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) fail(what + ": not a PNG image");
    image.format = PNG_FORMAT_RGBA;
    Png out;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.rgba.assign(PNG_IMAGE_SIZE(image), '\0');
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        fail(what + ": PNG could not be decoded");
    }
    return out;
}

// The semantic version "major.minor.patch[-pre]".
void parse_version(const std::string& file, const std::string& text, int& major, int& minor, int& patch,
                   std::string& pre) {
    const std::size_t dash = text.find('-');
    const std::string core = text.substr(0, dash);
    pre = dash == std::string::npos ? "" : text.substr(dash + 1);
    int parsed[3];
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t end = i < 2 ? core.find('.', start) : core.size();
        if (end == std::string::npos || end == start) fail(file + ": version \"" + text + "\" is not major.minor.patch");
        const std::string part = core.substr(start, end - start);
        if (!std::all_of(part.begin(), part.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }) ||
            part.size() > 6) {
            fail(file + ": version \"" + text + "\" is not major.minor.patch");
        }
        parsed[i] = std::stoi(part);
        start = end + 1;
    }
    major = parsed[0];
    minor = parsed[1];
    patch = parsed[2];
}

std::string permission_name(const std::string& prefix, const std::string& command) {
    std::string name = prefix + command;
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
}

void embed_shell(const fs::path& dir, const fs::path& out_cpp) {
    const Json identity_json = read_json(dir / "identity.json");
    const Json windows_json = read_json(dir / "windows.json");
    const Json security_json = read_json(dir / "security.json");
    const Json permissions_json = read_json(dir / "permissions.json");
    const Doc identity{"identity.json", identity_json};
    const Doc windows{"windows.json", windows_json};
    const Doc security{"security.json", security_json};
    const Doc permissions{"permissions.json", permissions_json};

    std::string code =
        "// Generated by embed_assets from the shell configuration. Do not edit.\n"
        "#include \"page_assets/app_context.h\"\n\n"
        "namespace tarn {\nnamespace {\n";
    std::string body = "}  // namespace\n\nAppContext generate_app_context() {\n  AppContext c;\n";
    auto set = [&](const std::string& field, const std::string& value) { body += "  c." + field + " = " + value + ";\n"; };

    set("product_name", cpp_string(identity.text(identity_json, "productName")));
    const std::string version = identity.text(identity_json, "version");
    set("version", cpp_string(version));
    set("identifier", cpp_string(identity.text(identity_json, "identifier")));

    const Json& package = identity.at(identity_json, "package");
    const std::string package_version = identity.text(package, "version");
    int major = 0, minor = 0, patch = 0;
    std::string pre;
    parse_version(identity.file, package_version, major, minor, patch, pre);
    set("package.name", cpp_string(identity.text(package, "name")));
    set("package.version", cpp_string(package_version));
    set("package.version_major", std::to_string(major));
    set("package.version_minor", std::to_string(minor));
    set("package.version_patch", std::to_string(patch));
    set("package.version_pre", cpp_string(pre));
    set("package.authors", cpp_string(identity.text(package, "authors")));
    set("package.description", cpp_string(identity.text(package, "description")));

    const Json& sites = identity.at(identity_json, "websites");
    if (!sites.is_object()) fail("identity.json: \"websites\" must be an object");
    for (const auto& [key, value] : sites.items()) {
        if (!value.is_string()) fail("identity.json: website \"" + key + "\" must be text");
        body += "  c.websites.emplace_back(" + cpp_string(key) + ", " + cpp_string(value.get<std::string>()) + ");\n";
    }

    const Json& list = windows.at(windows_json, "windows");
    if (!list.is_array() || list.empty()) fail("windows.json: \"windows\" must list at least one window");
    for (const Json& w : list) {
        body += "  {\n    WindowConfig w;\n";
        auto wset = [&](const std::string& field, const std::string& value) { body += "    w." + field + " = " + value + ";\n"; };
        wset("label", cpp_string(windows.text(w, "label")));
        wset("title", cpp_string(windows.text(w, "title")));
        wset("url", cpp_string(windows.text(w, "url")));
        wset("width", std::to_string(windows.integer(w, "width")));
        wset("height", std::to_string(windows.integer(w, "height")));
        wset("min_width", std::to_string(windows.integer(w, "minWidth")));
        wset("min_height", std::to_string(windows.integer(w, "minHeight")));
        wset("max_width", optional_int(windows, w, "maxWidth"));
        wset("max_height", optional_int(windows, w, "maxHeight"));
        for (const auto& [field, key] : std::vector<std::pair<std::string, std::string>>{
                 {"center", "center"}, {"resizable", "resizable"}, {"fullscreen", "fullscreen"},
                 {"maximized", "maximized"}, {"decorations", "decorations"}, {"always_on_top", "alwaysOnTop"},
                 {"visible", "visible"}, {"create", "create"}}) {
            wset(field, windows.flag(w, key) ? "true" : "false");
        }
        body += "    c.windows.push_back(std::move(w));\n  }\n";
    }

    const Json& csp = security.at(security_json, "contentSecurityPolicy");
    if (!csp.is_array() || csp.empty()) fail("security.json: \"contentSecurityPolicy\" must list directives");
    std::string policy;
    for (const Json& directive : csp) {
        const std::vector<std::string> words = security.texts(directive, "contentSecurityPolicy");
        if (words.size() < 2) fail("security.json: a directive needs a name and at least one source");
        for (const std::string& word : words) {
            if (word.empty() || word.find_first_of(" ;,\t\r\n") != std::string::npos) {
                fail("security.json: \"" + word + "\" is not a single policy word");
            }
        }
        if (!policy.empty()) policy += "; ";
        for (std::size_t i = 0; i < words.size(); ++i) policy += (i ? " " : "") + words[i];
    }
    set("content_security_policy", cpp_string(policy));
    set("style_nonce_placeholder", cpp_string(security.text(security_json, "styleNoncePlaceholder")));

    const std::vector<std::string> commands = permissions.texts(permissions.at(permissions_json, "commands"), "commands");
    std::vector<std::string> permission_names;
    for (const std::string& command : commands) {
        permission_names.push_back(permission_name("allow-", command));
        permission_names.push_back(permission_name("deny-", command));
    }
    set("command_permissions", text_list(permission_names));
    const Json& event_commands = permissions.at(permissions_json, "eventCommands");
    set("event_listen_command", cpp_string(permissions.text(event_commands, "listen")));
    set("event_unlisten_command", cpp_string(permissions.text(event_commands, "unlisten")));
    const Json& capability = permissions.at(permissions_json, "capability");
    const std::vector<std::string> allowed = permissions.texts(permissions.at(capability, "allow"), "allow");
    for (const std::string& name : allowed) {
        const bool known = std::find(commands.begin(), commands.end(), name) != commands.end() ||
                           name == permissions.text(event_commands, "listen") ||
                           name == permissions.text(event_commands, "unlisten");
        if (!known) fail("permissions.json: the capability allows \"" + name + "\", which is no command");
    }
    set("allowed_commands", text_list(allowed));
    set("invoke_windows", text_list(permissions.texts(permissions.at(capability, "windows"), "windows")));
    set("local_pages_only", permissions.flag(capability, "localPagesOnly") ? "true" : "false");

    const Json& icons = identity.at(identity_json, "icons");
    const std::string window_icon_file = identity.text(icons, "defaultWindowIcon");
    const Png window_icon = decode_png(read_file(dir / window_icon_file), window_icon_file);
    code += byte_array("window_icon_rgba", window_icon.rgba);
    set("default_window_icon.width", std::to_string(window_icon.width));
    set("default_window_icon.height", std::to_string(window_icon.height));
    set("default_window_icon.rgba",
        "std::string(reinterpret_cast<const char*>(window_icon_rgba), " + std::to_string(window_icon.rgba.size()) + ")");
    const std::vector<std::string> program_icons = identity.texts(identity.at(icons, "programIcons"), "programIcons");
    for (std::size_t i = 0; i < program_icons.size(); ++i) {
        const std::string png = read_file(dir / program_icons[i]);
        const Png decoded = decode_png(png, program_icons[i]);
        if (decoded.width != decoded.height) fail(program_icons[i] + ": a program icon must be square");
        const std::string name = "program_icon_" + std::to_string(i);
        code += byte_array(name, png);
        body += "  c.program_icons.push_back(PngIcon{" + std::to_string(decoded.width) +
                ", std::string(reinterpret_cast<const char*>(" + name + "), " + std::to_string(png.size()) + ")});\n";
    }

    body += "  return c;\n}\n\n}  // namespace tarn\n";
    write_file(out_cpp, code + body);
    std::cout << "embed_assets: shell configuration, policy of " << policy.size() << " characters\n";
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 3 && args[0] == "page") {
            embed_page(args[1], args[2]);
        } else if (args.size() == 3 && args[0] == "shell") {
            embed_shell(args[1], args[2]);
        } else {
            std::cerr << "usage: embed_assets page <built page folder> <out.cpp>\n"
                         "       embed_assets shell <shell folder> <out.cpp>\n";
            return 2;
        }
    } catch (const std::exception& error) {
        std::cerr << "embed_assets: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
