// Byte sinks: the one writer interface of the program, an in-memory one, and the one writer
// to a file descriptor (standard output and standard error of both executables).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tl {

// A byte sink that keeps its first failure: once a write has failed, later writes are
// dropped, so a producer of many pieces checks `failure` once at the end.
class Writer {
 public:
  virtual ~Writer() = default;

  // Passes all of `data` on, unless an earlier write failed.
  void write(std::string_view data) {
    if (failure_) return;
    if (auto r = put(data); !r) failure_ = r.error();
  }
  // The first failed write, if any.
  const std::optional<Error>& failure() const { return failure_; }

 protected:
  // Writes all of `data` or fails.
  virtual Result<void> put(std::string_view data) = 0;

 private:
  std::optional<Error> failure_;
};

// Collects everything written in `text`; never fails.
class StringWriter final : public Writer {
 public:
  std::string text;

 protected:
  Result<void> put(std::string_view data) override {
    text.append(data);
    return {};
  }
};

// Writes to a file descriptor it does not own, going on after interrupted and partial
// writes. Fails with "write <name>: <reason>", for example "write stdout: Broken pipe".
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

 protected:
  Result<void> put(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
};

}  // namespace tl
