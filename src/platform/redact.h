// What a reply may put in a message: never a credential of this process,
// never more than a screenful. Every error text built from a reply's body or
// headers goes through replyText.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvo::redact {

// What stands in for a credential in a message.
inline constexpr std::string_view kMarker = "[redacted]";
// Bytes of reply text kept in one message.
inline constexpr std::size_t kMaxReplyTextBytes = 4096;
// Shorter values are not hidden: they would cut common words out of
// messages, and no real credential is that short.
inline constexpr std::size_t kMinSecretBytes = 8;

// Remembers a credential this process sends (an API key, a session token,
// an exchanged token) for the rest of the run. Thread-safe.
void addSecret(std::string_view secret);

// text with every remembered credential replaced by kMarker.
std::string secrets(std::string_view text);

// A URL fit to show: its user information, and the value of every query
// or fragment parameter whose name says it holds a credential (token, key,
// secret, password, auth, session, signature, code, ...), replaced by
// kMarker; then every remembered credential too.
std::string url(std::string_view url);

// text for a message: credentials replaced, then cut after
// kMaxReplyTextBytes bytes (at a character boundary) with the marker
// " [... cut, N bytes in all]", N the size of text.
std::string replyText(std::string_view text);

}  // namespace tolvo::redact
