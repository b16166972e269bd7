#pragma once
// The files embedded in the program: every file of the built page and of the
// shell configuration folder, stored Brotli-compressed and handed out
// decompressed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

struct PageAsset {
  std::string body;  // decompressed content
  std::string mime;  // by the file's extension, e.g. "text/html"
};

// The asset at `path`, relative to the page root ("index.html",
// "assets/main-<hash>.js"); a leading '/' is accepted. No query or fragment.
// Empty when there is no such asset (or its stored data is damaged).
std::optional<PageAsset> load_page_asset(std::string_view path);

// Every asset path, sorted, without a leading '/'.
std::vector<std::string> page_asset_paths();

// The MIME type served for a path, by its extension; unknown extensions are
// "application/octet-stream".
std::string page_asset_mime(std::string_view path);

// A file of the shell folder ("identity.json", "icons/program-icon-16.png");
// empty when there is no such file (or its stored data is damaged).
std::optional<std::string> load_shell_file(std::string_view path);

}  // namespace tarn
