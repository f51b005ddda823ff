// Web addresses as the sign-on and the meeting links read them: a lenient
// parse of absolute addresses (as browsers accept them), form encoding of
// query pairs, and the comparison of an address with the sign-on's redirect
// address.
#pragma once

#include "base/result.hpp"

#include <boost/url/url.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelt::api {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Parses an absolute address. Characters that browsers accept in typed or
// pasted addresses but the URI grammar does not (non-ASCII letters, spaces,
// stray "%", a few punctuation marks) are percent-encoded first, and a host
// with non-ASCII letters is turned into its ASCII (punycode) form. The host
// is lowered. The error is the parser's own text.
result<boost::urls::url> parse_absolute(std::string_view text);

// The scheme in lower case.
std::string lower_scheme(const boost::urls::url_view_base& url);

// The port the scheme implies for "http" and "https", else 0.
uint16_t default_port(std::string_view lower_scheme);

// The port of the address, or the scheme's default when it names none.
uint16_t effective_port(const boost::urls::url_view_base& url);

// scheme "://" host, with ":" port only when the port is not the scheme's default.
std::string origin_of(const boost::urls::url_view_base& url);

// application/x-www-form-urlencoded: letters, digits and "*-._" as they are,
// space as "+", every other byte as "%" and two upper-case hex digits.
std::string form_encode(std::string_view text);

// The reverse: "+" as space, valid percent escapes decoded, anything else
// kept; the bytes then read as UTF-8 with invalid sequences replaced.
std::string form_decode(std::string_view text);

// The pairs of an encoded query, split at "&" and the first "=", decoded.
// Empty pieces between "&" are skipped.
QueryPairs form_pairs(std::string_view encoded_query);

// The encoded query with the pairs appended, "&" between pairs and after a
// query that was not empty.
std::string append_pairs(std::string_view encoded_query, const QueryPairs& pairs);

// Whether the address is the redirect address of a sign-on: both https, the
// same host, the same port and the same path (an empty path counts as "/").
// The query and the fragment of the address are free.
bool is_redirect_target(std::string_view address, std::string_view redirect_uri);

}  // namespace zelt::api
