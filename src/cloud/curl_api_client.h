#pragma once
// The real service client, on libcurl.

#include <memory>
#include <optional>
#include <string>

#include "api/api_client.h"

namespace lumo {

// The libcurl client: connection reuse across requests and threads, 60 s per request, 5 s to
// connect, "lumo-cap/<version>" as User-Agent, redirects followed only within the base URL's
// origin (same scheme, host and port; one to elsewhere is Transient and nothing, the token
// least of all, is sent there),
// proxies from the standard environment variables, gzip, certificates checked against the
// system's roots. Every HTTP status comes back as a response and is classified; only a
// failure before a response is Transient with libcurl's error text. With a token, each
// request carries "Authorization: Bearer <token>"; the token is never printed or logged.
// HTTP_PROXY counts like http_proxy for plain-http addresses. At most 1 MiB of decoded body is
// kept: a longer answer aborts the transfer as Transient ("a resposta do servidor passou de
// 1 MiB; ..."). A request whose token, content type or extra header holds a control byte is
// not sent at all: Rejected with status 0. A request with a body follows only 307 and 308
// (re-sending the body); 301, 302 and 303 on it are Transient.
std::shared_ptr<ApiClient> make_api_client(std::string base_url, std::optional<std::string> token);

// Sorts a received response into its class: 2xx Ok (body parsed, null when not JSON), 401
// Unauthorized, 408/429/5xx Transient, anything else Rejected; the last two carry
// response_error_message().
ApiResult classify_response(int status, std::string_view body_text);

// `error.message` of a JSON body when it is a string; else "HTTP <status> <first 200
// characters of the body>". Control characters come back escaped (printable_text), so the
// message is safe to print.
std::string response_error_message(int status, const Json& body, std::string_view body_text);

// A body as JSON: one value with optional surrounding whitespace; anything else gives null.
Json parse_body(std::string_view body_text);

}  // namespace lumo
