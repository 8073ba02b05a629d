// Errors with a chain of contexts, built on std::throw_with_nested.
// Code that adds context catches, then calls `rethrow_with_context` (or throws through
// `with_context`); the command line prints `error_chain` of what reaches it, on one line.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace tolvane {

// An error of this program: a message, possibly wrapping a nested cause.
class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// Throws Error(context) with the exception being handled nested inside.
// Must be called from inside a catch block.
[[noreturn]] inline void rethrow_with_context(const std::string& context) {
    std::throw_with_nested(Error(context));
}

// Runs fn; any exception it throws is rethrown wrapped in Error(context).
template <class Fn>
decltype(auto) with_context(const std::string& context, Fn&& fn) {
    try {
        return std::forward<Fn>(fn)();
    } catch (...) {
        rethrow_with_context(context);
    }
}

// The long form of an error chain: each context, ": ", its cause, down to the innermost.
std::string error_chain(const std::exception& e);
// Same for an exception_ptr (empty text for a null pointer, "unknown error" for non-std types).
std::string error_chain(const std::exception_ptr& e);

}  // namespace tolvane
