#pragma once
// Failures are values: an Error carries one human-readable message, built as
// "what failed: cause" by the layer that adds context.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

struct Error {
  std::string message;
  // The failing operation has already printed this failure; callers pass it
  // on without printing it again.
  bool reported = false;
};

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but success or an Error.
using Status = std::expected<void, Error>;

// Returns an error value holding `message`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// Returns an error holding `message` that the caller has just printed.
inline std::unexpected<Error> failReported(std::string message) {
  return std::unexpected(Error{std::move(message), true});
}

// Returns an error "context: cause".
inline std::unexpected<Error> wrap(std::string_view context, const Error& cause) {
  std::string m(context);
  m += ": ";
  m += cause.message;
  return std::unexpected(Error{std::move(m)});
}
