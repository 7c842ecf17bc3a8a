// A value or the error that took its place: the part of C++23's
// std::expected this program uses. Our own because the standard library's
// is offered only to compilers that announce C++20 concepts in full, which
// the clang used for fuzzing does not; one definition for every compiler
// keeps the builds alike.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tolvo {

// The error half, to construct an Expected from.
template <class E>
class Unexpected {
public:
    // Builds the held error from anything E can be made from, e.g. a std::string for an Error; the
    // error is forwarded, not copied when given an rvalue.
    template <class G = E>
        requires std::is_constructible_v<E, G&&>
    constexpr explicit Unexpected(G&& e) : error_(std::forward<G>(e)) {}

    constexpr E& error() & noexcept { return error_; }
    constexpr const E& error() const& noexcept { return error_; }
    // The rvalue overload lets an Expected take the error by move, as the converting constructors
    // below do.
    constexpr E&& error() && noexcept { return std::move(error_); }

private:
    E error_;
};

// Lets Unexpected(Error(...)) deduce Unexpected<Error> without naming the type.
template <class E>
Unexpected(E) -> Unexpected<E>;

// value() of an Expected that holds an error.
class BadExpectedAccess : public std::exception {
public:
    const char* what() const noexcept override { return "access to the value of an error result"; }
};

template <class T, class E>
class Expected;

namespace detail {
// These traits keep the value constructor from accepting an Expected or an Unexpected, which would
// otherwise be taken as a T to build.
template <class U>
inline constexpr bool kIsUnexpected = false;
template <class E>
inline constexpr bool kIsUnexpected<Unexpected<E>> = true;
template <class U>
inline constexpr bool kIsExpected = false;
template <class T, class E>
inline constexpr bool kIsExpected<Expected<T, E>> = true;
}  // namespace detail

template <class T, class E>
class [[nodiscard]] Expected {
public:
    using value_type = T;
    using error_type = E;

    // A default-constructed Expected holds a value-initialised T, not an error.
    constexpr Expected()
        requires std::is_default_constructible_v<T>
        : v_(std::in_place_index<0>) {}

    // From a value (or anything a value is made from).
    template <class U = T>
        requires(!detail::kIsExpected<std::remove_cvref_t<U>> && !detail::kIsUnexpected<std::remove_cvref_t<U>> &&
                 !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> && std::is_constructible_v<T, U &&>)
    constexpr explicit(!std::is_convertible_v<U&&, T>) Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}

    // Stores the error at variant index 1; the value side is never constructed.
    template <class G>
        requires std::is_constructible_v<E, const G&>
    constexpr Expected(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
    template <class G>
        requires std::is_constructible_v<E, G &&>
    constexpr Expected(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

    // Index 0 means a value, index 1 an error; the class relies on no other index occurring.
    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    // Unchecked: only valid after has_value() is true, unlike value() below.
    constexpr T& operator*() & noexcept { return *std::get_if<0>(&v_); }
    constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
    constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }
    constexpr T* operator->() noexcept { return std::get_if<0>(&v_); }
    constexpr const T* operator->() const noexcept { return std::get_if<0>(&v_); }

    // Throws BadExpectedAccess when an error is held, then returns the value.
    constexpr T& value() & { return check(), **this; }
    constexpr const T& value() const& { return check(), **this; }
    constexpr T&& value() && { return check(), std::move(**this); }

    // Unchecked like operator*: only valid when has_value() is false. TRY moves the error out
    // through the rvalue overload.
    constexpr E& error() & noexcept { return *std::get_if<1>(&v_); }
    constexpr const E& error() const& noexcept { return *std::get_if<1>(&v_); }
    constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }

    template <class U>
    constexpr T value_or(U&& fallback) const& {
        // The fallback is converted to T only on the error path; with a value it is ignored.
        return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U>
    constexpr T value_or(U&& fallback) && {
        return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    constexpr void check() const {
        if (!has_value()) throw BadExpectedAccess();
    }

    // T and E live at fixed indices, so construction uses in_place_index and works even when T and
    // E are the same type.
    std::variant<T, E> v_;
};

// Success with nothing to carry, or the error.
template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // Default construction means success, since error_ starts empty.
    constexpr Expected() noexcept = default;
    template <class G>
        requires std::is_constructible_v<E, const G&>
    constexpr Expected(const Unexpected<G>& u) : error_(std::in_place, u.error()) {}
    template <class G>
        requires std::is_constructible_v<E, G &&>
    constexpr Expected(Unexpected<G>&& u) : error_(std::in_place, std::move(u).error()) {}

    // Success is simply the absence of a stored error.
    constexpr bool has_value() const noexcept { return !error_.has_value(); }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr void operator*() const noexcept {}
    constexpr void value() const {
        if (!has_value()) throw BadExpectedAccess();
    }

    constexpr E& error() & noexcept { return *error_; }
    constexpr const E& error() const& noexcept { return *error_; }
    constexpr E&& error() && noexcept { return std::move(*error_); }

private:
    // Empty on success; holds the error otherwise.
    std::optional<E> error_;
};

}  // namespace tolvo
