// Serving the tarn:// scheme: the embedded page's files with the content
// security policy, a fresh style nonce for a page that carries the
// placeholder, and the window's response hook.
#include <libsoup/soup.h>

#include "gtk_shell_class.h"
#include "platform/system.h"

namespace tarn::gtk {

namespace {

// The 16 random bytes become 32 lowercase hex digits, high nibble first (0xa7 gives "a7"); if
// `secure_random` fails, the fixed text "tarn" is used.
std::string fresh_nonce() {
  unsigned char bytes[16];
  if (!secure_random(bytes, sizeof bytes)) return "tarn";
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell*>(data)->serve(request);
}

void GtkShell::serve(WebKitURISchemeRequest* request) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<ServedAsset> asset;
  if (auto path = asset_path_of(uri)) {
    if (options_.extension) asset = options_.extension->serve(*path);
    if (!asset && options_.load_asset) asset = options_.load_asset(*path);
  }
  const bool found = asset.has_value();
  // A missing asset is served as a 404 with a plain-text body; the nonce step below skips it.
  if (!found) asset = ServedAsset{"Not found", "text/plain; charset=utf-8"};

  std::string policy = config_.content_security_policy;
  const std::string& placeholder = config_.style_nonce_placeholder;
  if (found && !placeholder.empty() && asset->body.find(placeholder) != std::string::npos) {
    // The page's own inline style element is admitted by a fresh nonce.
    const std::string nonce = fresh_nonce();
    // Every occurrence gets the same nonce, the one added to the policy, so each marked style
    // element is admitted.
    for (std::size_t at; (at = asset->body.find(placeholder)) != std::string::npos;)
      asset->body.replace(at, placeholder.size(), nonce);
    policy = csp_with_style_nonce(policy, nonce);
  }
  HttpHeaders headers;
  headers.set("Content-Type", asset->mime);
  headers.set("Content-Security-Policy", policy);
  WindowRecord* record = find(webkit_uri_scheme_request_get_web_view(request));
  // The window's hook sees Content-Type and the policy and may change them; only a live window's
  // hook runs.
  if (record && record->description.on_response) record->description.on_response(headers);

  GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
  webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers.entries())
    soup_message_headers_replace(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These release only this function's own references.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace tarn::gtk
