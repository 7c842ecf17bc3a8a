// Service errors: a reply with a status the endpoint does not accept.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tolvo::client {

class APIError final : public Cause {
public:
    APIError() = default;
    APIError(int status, std::string errorCode, std::string errorMessage, std::string retryAfterHeader)
        : statusCode(status),
          code(std::move(errorCode)),
          message(std::move(errorMessage)),
          retryAfter(std::move(retryAfterHeader)) {}

    // A fixed sentence for known situations, else "API error %d: %s — %s"
    // (with a code) or "API error %d: %s".
    std::string text() const override;

    int statusCode = 0;
    std::string code;        // the body's error.code; empty when the body was not an error body
    std::string message;     // the body's error.message, or the whole body
    std::string retryAfter;  // the reply's Retry-After header as received
};

// Never fails: a body that is not an error body becomes the message as is.
// Every field passes through redact::replyText: the client's credentials are
// replaced and an overlong text is cut with a marker.
APIError parseAPIError(int status, std::string_view body, std::string_view retryAfter);

// The sentence that replaces the service's wording, or empty when none applies.
std::string friendlyErrorMessage(int status, std::string_view code, std::string_view message,
                                 std::string_view retryAfter);

}  // namespace tolvo::client
