// Failures as values: an inspectable cause wrapped in context phrases.
#pragma once

#include "platform/expected.h"
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolvo {

// The root of an error chain. Concrete causes (service errors, transport
// failures, exit statuses) derive from it and are found again with Error::as.
class Cause {
public:
    virtual ~Cause() = default;
    virtual std::string text() const = 0;
};

// A plain message with nothing to inspect.
class MessageCause final : public Cause {
public:
    explicit MessageCause(std::string m) : msg_(std::move(m)) {}
    std::string text() const override { return msg_; }

private:
    std::string msg_;
};

// Ends the process with an exit status and prints nothing more: the handler
// has already said everything the user should see.
class ExitError final : public Cause {
public:
    explicit ExitError(int status) : code(status) {}
    std::string text() const override { return ""; }
    int code;
};

// A message with a stable code for programs (snake_case), for failures no
// richer cause describes: a command line the parser refuses ("usage"), a
// sign-in the user denied. The hint is for programs too: the human line is
// the message alone.
class CodedError final : public Cause {
public:
    CodedError(std::string errorCode, std::string text, std::string hintText = "")
        : code(std::move(errorCode)), message(std::move(text)), hint(std::move(hintText)) {}
    std::string text() const override { return message; }
    std::string code;
    std::string message;
    std::string hint;
};

class Error {
public:
    // A plain message.
    explicit Error(std::string message)
        : cause_(std::make_shared<MessageCause>(std::move(message))) {}
    explicit Error(std::shared_ptr<const Cause> cause) : cause_(std::move(cause)) {}

    template <class C, class... A>
    static Error of(A&&... args) {
        return Error(std::make_shared<const C>(std::forward<A>(args)...));
    }

    // Adds a context phrase around the error. A phrase holding "%w" has the
    // inner text put in place of its last "%w"; any other phrase becomes
    // "phrase: inner".
    Error wrap(std::string phrase) const& {
        Error e = *this;
        e.context_.push_back(std::move(phrase));
        return e;
    }
    Error wrap(std::string phrase) && {
        context_.push_back(std::move(phrase));
        return std::move(*this);
    }

    // The whole chain, outermost phrase first.
    std::string text() const;
    // The cause's own text, without any context phrase.
    std::string causeText() const { return cause_->text(); }

    // The cause as a T, through any number of context phrases, or null.
    template <class T>
    const T* as() const {
        return dynamic_cast<const T*>(cause_.get());
    }
    template <class T>
    bool is() const {
        return as<T>() != nullptr;
    }

    const std::vector<std::string>& context() const { return context_; }

private:
    std::shared_ptr<const Cause> cause_;
    std::vector<std::string> context_;  // innermost first
};

template <class T>
using Result = Expected<T, Error>;
using Status = Expected<void, Error>;

inline Unexpected<Error> fail(Error e) { return Unexpected<Error>(std::move(e)); }
inline Unexpected<Error> fail(std::string message) {
    return Unexpected<Error>(Error(std::move(message)));
}
template <class C, class... A>
Unexpected<Error> failWith(A&&... args) {
    return Unexpected<Error>(Error::of<C>(std::forward<A>(args)...));
}
inline Unexpected<Error> failCoded(std::string code, std::string message, std::string hint = "") {
    return failWith<CodedError>(std::move(code), std::move(message), std::move(hint));
}
inline Unexpected<Error> exitWith(int code) { return failWith<ExitError>(code); }

namespace detail {
inline Error addContext(Error e) { return e; }
inline Error addContext(Error e, std::string phrase) { return std::move(e).wrap(std::move(phrase)); }
}  // namespace detail

}  // namespace tolvo

#define TOLVO_CAT2(a, b) a##b
#define TOLVO_CAT(a, b) TOLVO_CAT2(a, b)

// TRY(expr [, "context phrase"]): returns the error of a failed Result from
// the enclosing function, optionally wrapped in a context phrase.
#define TRY(expr, ...)                                                                  \
    do {                                                                                \
        auto&& TOLVO_CAT(try_r_, __LINE__) = (expr);                                    \
        if (!TOLVO_CAT(try_r_, __LINE__))                                               \
            return ::tolvo::Unexpected<::tolvo::Error>(::tolvo::detail::addContext(         \
                std::move(TOLVO_CAT(try_r_, __LINE__)).error() __VA_OPT__(, ) __VA_ARGS__)); \
    } while (0)

// TRY_ASSIGN(lhs, expr [, "context phrase"]): as TRY, then moves the value
// into lhs (which may be a declaration such as `auto x`).
#define TRY_ASSIGN(lhs, expr, ...)                                                      \
    auto TOLVO_CAT(try_v_, __LINE__) = (expr);                                          \
    if (!TOLVO_CAT(try_v_, __LINE__))                                                   \
        return ::tolvo::Unexpected<::tolvo::Error>(::tolvo::detail::addContext(             \
            std::move(TOLVO_CAT(try_v_, __LINE__)).error() __VA_OPT__(, ) __VA_ARGS__)); \
    lhs = std::move(*TOLVO_CAT(try_v_, __LINE__))
