// Failures as values: every fallible step returns Result<T>, whose error carries the
// system's own failure text ("step: cause") and, where a caller branches on it, a kind.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tl {

enum class ErrorKind {
  kOther,
  kEndOfInput,  // the input ended cleanly where a new unit could start
  kNoRows,      // a single-row query found nothing
  kCancelled,   // the context was cancelled
  kTimedOut,    // a time limit ended the step
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::kOther;

  Error() = default;
  explicit Error(std::string t, ErrorKind k = ErrorKind::kOther) : text(std::move(t)), kind(k) {}
};

template <class T>
using Result = std::expected<T, Error>;

// The error branch of any Result.
inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

// "step: cause", keeping the cause's kind.
inline std::unexpected<Error> wrap(std::string_view step, const Error& cause) {
  std::string t;
  t.reserve(step.size() + 2 + cause.text.size());
  t.append(step).append(": ").append(cause.text);
  return std::unexpected<Error>(Error(std::move(t), cause.kind));
}

}  // namespace tl

// Returns early with the error of a failed Result; otherwise yields nothing.
#define TL_TRY_VOID(expr)                                                \
  do {                                                                   \
    auto tl_try_result_ = (expr);                                        \
    if (!tl_try_result_) return std::unexpected(tl_try_result_.error()); \
  } while (0)
