// Error kinds of the worker. Every failure that reaches a command's caller is one of these: the
// worker's last standard-error line is the kind, a colon, a blank and the message.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace qv {

// Base of every worker error. `kind()` is the name printed in the error report ("ValueError",
// "RuntimeError", ...). An error may carry the error that caused it.
class Error : public std::runtime_error {
 public:
  Error(std::string kind, const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), kind_(std::move(kind)), cause_(std::move(cause)) {}
  const std::string& kind() const noexcept { return kind_; }
  std::string message() const { return what(); }
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::string kind_;
  std::exception_ptr cause_;
};

// Invalid input: bad bars, ticks, options, settings.
class ValueError : public Error {
 public:
  explicit ValueError(const std::string& message, std::exception_ptr cause = nullptr)
      : Error("ValueError", message, std::move(cause)) {}
};

// Chart and state conditions: chart changed, server missing, drawing failed.
class RuntimeError : public Error {
 public:
  explicit RuntimeError(const std::string& message, std::exception_ptr cause = nullptr)
      : Error("RuntimeError", message, std::move(cause)) {}
};

// A record lacks a key that the caller requires.
class KeyError : public Error {
 public:
  explicit KeyError(const std::string& message) : Error("KeyError", message) {}
};

// A value has the wrong type for the operation asked of it.
class TypeError : public Error {
 public:
  explicit TypeError(const std::string& message) : Error("TypeError", message) {}
};

// An operating-system failure (a file that cannot be read, a program that cannot be started).
class OSError : public Error {
 public:
  OSError(const std::string& message, int err = 0) : Error("OSError", message), errno_(err) {}
  int error_number() const noexcept { return errno_; }

 private:
  int errno_;
};

// Malformed JSON text.
class JSONDecodeError : public Error {
 public:
  explicit JSONDecodeError(const std::string& message) : Error("JSONDecodeError", message) {}
};

// Invalid UTF-8 where text is required.
class UnicodeDecodeError : public Error {
 public:
  explicit UnicodeDecodeError(const std::string& message) : Error("UnicodeDecodeError", message) {}
};

// Not an error: a command's request to end the process with `status` (an option parser after a
// usage error asks for 2, after printing help for 0). The entry honours it without a report.
class ExitRequest {
 public:
  explicit ExitRequest(int status) : status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// The kind and message of any exception, for reports: worker errors give their own kind; other
// standard exceptions are reported as "RuntimeError" (allocation failure as "MemoryError").
std::string error_kind(const std::exception& error);

// The last line of the error report: "Kind: message", or the kind alone when the message is empty.
// Whatever bytes the message holds, the line is UTF-8 (to_valid_utf8 replaces what is not).
std::string error_report_line(const std::exception& error);

// The whole report written to standard error for an unhandled error: the chain of causes first
// (each as a "Kind: message" line followed by a separator line), the error itself last, so that the
// final line of the report is always "Kind: message".
std::string error_report(const std::exception& error);

}  // namespace qv
