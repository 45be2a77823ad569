/*
 * Carries a function's outcome as one object, so that callers branch on failure without
 * exceptions. A failing function returns unexpected(e), whose wrapper converts to the Result type
 * the function declares, while a plain value converts to success. Test has_value() before reading:
 * value() and error() each assert the matching state.
 */
#pragma once
// A small value-or-error type with the shape of std::expected, for C++20.

#include <cassert>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace zorvan {

template <typename E>
class Unexpected {
public:
    explicit Unexpected(E error) : error_(std::move(error)) {}
    E& error() & { return error_; }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

private:
    E error_;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

// The alternatives are picked by position (0 value, 1 error), not by type, so T and E may be the
// same type.
template <typename T, typename E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result()
        requires std::is_default_constructible_v<T>
        : storage_(std::in_place_index<0>) {}
    Result(T value) : storage_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
    // U need not be E: unexpected("text") makes an Unexpected<const char*>, from which a
    // std::string error is built.
    template <typename U>
        requires std::is_constructible_v<E, U>
    Result(Unexpected<U> error)  // NOLINT
        : storage_(std::in_place_index<1>, std::move(error).error()) {}

    bool has_value() const { return storage_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return assert_value(), std::get<0>(storage_); }
    const T& value() const& { return assert_value(), std::get<0>(storage_); }
    T&& value() && { return assert_value(), std::get<0>(std::move(storage_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return assert_error(), std::get<1>(storage_); }
    const E& error() const& { return assert_error(), std::get<1>(storage_); }
    E&& error() && { return assert_error(), std::get<1>(std::move(storage_)); }

    // The fallback argument is evaluated even on success, and a held value is copied out.
    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(storage_) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    void assert_value() const { assert(has_value()); }
    void assert_error() const { assert(!has_value()); }
    std::variant<T, E> storage_;
};

// Result<void, E>: success carries nothing.
template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // A default-constructed result is a success, since error_ starts empty.
    Result() = default;
    template <typename U>
        requires std::is_constructible_v<E, U>
    Result(Unexpected<U> error)  // NOLINT
        : error_(std::in_place, std::move(error).error()) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }

    // Call only after a failure: with NDEBUG the assert is gone, and dereferencing the empty
    // optional is undefined.
    E& error() & { return assert(!has_value()), *error_; }
    const E& error() const& { return assert(!has_value()), *error_; }
    E&& error() && { return assert(!has_value()), std::move(*error_); }

private:
    std::optional<E> error_;
};

}  // namespace zorvan
