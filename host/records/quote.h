// Quoting of outside text for messages: double quotes, with every byte or character that
// would not show plainly (control and format characters, non-ASCII spaces, bytes outside
// valid UTF-8) escaped, so a message never hides or garbles what was received. And
// percent-encoding of text placed into a URL. Stateless, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarnvik {

// `text` as a double-quoted string with backslash escapes: quote, backslash and control
// characters escaped, bytes outside valid UTF-8 as \xNN, invisible Unicode as \uNNNN.
[[nodiscard]] std::string QuoteText(std::string_view text);

// `text` with every byte but the unreserved ones (RFC 3986: letters, digits, "-", ".", "_",
// "~") as %XX in upper-case hex: safe as a query value or a path segment, where "&", "=",
// "/", "?", "#" or "%" in it would otherwise change the URL's meaning.
[[nodiscard]] std::string PercentEncode(std::string_view text);

}  // namespace tarnvik
