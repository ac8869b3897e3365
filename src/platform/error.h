// Errors are values: the Error type, Result and Status, fail() that every
// failing operation returns through, and the "op path: reason" form of a
// failed system call. Nothing throws across an operation boundary.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tarvo {

// One failure: the text shown to the user, and optionally the error it wraps.
struct Error {
  std::string text;
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  Error(std::string t, Error wrapped)
      : text(std::move(t)), cause(std::make_shared<const Error>(std::move(wrapped))) {}

  const Error* unwrap() const { return cause.get(); }
};

inline constexpr std::string_view kOutOfMemory = "memoria insuficiente";

// libc++ before LLVM 18 (Xcode's among them) keeps std::expected's "holds a
// value" flag in the tail padding of the value, and constructing a value
// there may write over the flag: a success then reads as a failure with a
// garbage text. So a Result holds only types that leave no tail padding for
// anything else to be put in; reorder or widen one that the alias refuses.
template <class T>
struct TailPaddingProbe {
  [[no_unique_address]] T value;
  char next;
};
template <class T>
concept LeavesNoTailPadding = sizeof(TailPaddingProbe<T>) > sizeof(T);

template <LeavesNoTailPadding T>
using Result = std::expected<T, Error>;
static_assert(LeavesNoTailPadding<Error>);
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The platform's text for an errno value with its first letter lower-cased:
// ENOENT -> "no such file or directory".
std::string errnoText(int err);

// Whether an errno value says that the call, or the file system, does not
// support what was asked: ENOTSUP, or EOPNOTSUPP where the two differ.
bool isUnsupported(int err);

// "op path: reason", the form of every failed file-system call.
Error systemError(std::string_view op, std::string_view path, int err);
// "op from to: reason", the form of a failed rename.
Error systemError(std::string_view op, std::string_view from, std::string_view to, int err);

}  // namespace tarvo
