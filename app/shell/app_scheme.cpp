/*
 * Answers the web view's requests under the app's own URI scheme from the embedded front end, and
 * tells which URIs belong to that origin. Once register_app_scheme has run on a context, WebKit
 * calls serve for a request; serve parses the URI, looks up its path and passes the file or a 404
 * to respond, which puts the same security headers on both. No state is kept between requests.
 */
#include "app/shell/app_scheme.hpp"

#include <string>

#include "app/front_end.hpp"
#include "app/shell/glib_ptr.hpp"
#include "util/log.hpp"

namespace vorn::app::shell {
namespace {

constexpr std::string_view APP_SCHEME_LOG_TARGET = "vorn_lib::shell";

// Copies the view because GLib needs a terminated string. Percent escapes stay encoded, so
// "/a%20b" is looked up in that form; text that does not parse gives null.
GUriPtr parse_uri(std::string_view uri) {
  const std::string text(uri);
  return GUriPtr(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
}

void respond(WebKitURISchemeRequest* request, guint status, std::string_view mime, std::string_view body) {
  // The bytes are static (the embedded bundle), so the stream borrows them.
  auto stream = adopt(g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr));
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  // The response's own type takes no parameters: "text/plain; charset=utf-8" becomes "text/plain",
  // and a type without a semicolon is kept whole.
  const std::string bare_type(mime.substr(0, mime.find(';')));
  webkit_uri_scheme_response_set_content_type(response.get(), bare_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string policy(CONTENT_SECURITY_POLICY);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  // The nosniff check reads the type from the headers, not from the value set
  // above: without this header every stylesheet would be refused.
  const std::string content_type(mime);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const GUriPtr parsed = parse_uri(uri != nullptr ? uri : "");
  const char* host = parsed ? g_uri_get_host(parsed.get()) : nullptr;
  // The null test must come before the comparison, since a string view cannot be built from a null
  // pointer.
  if (!parsed || host == nullptr || APP_HOST != host) {
    VORN_LOG_DEBUG(APP_SCHEME_LOG_TARGET, "request outside the app refused uri={}", uri != nullptr ? uri : "");
    respond(request, 404, "text/plain; charset=utf-8", "not found\n");
    return;
  }
  const char* path = g_uri_get_path(parsed.get());
  const std::string_view request_path = path != nullptr && *path != '\0' ? path : "/";
  if (const auto file = front_end_file(request_path)) {
    respond(request, 200, file->mime, file->bytes);
  } else {
    respond(request, 404, "text/plain; charset=utf-8", "not found\n");
  }
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  const GUriPtr parsed = parse_uri(uri);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed.get());
  const char* host = g_uri_get_host(parsed.get());
  return scheme != nullptr && g_ascii_strcasecmp(scheme, APP_SCHEME) == 0 && host != nullptr &&
         APP_HOST == host && g_uri_get_port(parsed.get()) == -1 && g_uri_get_userinfo(parsed.get()) == nullptr;
}

void register_app_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, APP_SCHEME, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, APP_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, APP_SCHEME);
}

}  // namespace vorn::app::shell
