#pragma once
// An open file descriptor with one owner, who closes it on every way out: a moved descriptor
// goes with its new owner, release() hands it over to code that closes it by hand. A close
// leaves errno as it was, so a failure's errno set before the owner goes out of scope stands.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace host::posix {

class Descriptor {
 public:
  Descriptor() = default;
  // Takes over `fd` (-1: none).
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // The descriptor, no longer closed here.
  int release() { return std::exchange(fd_, -1); }
  // Closes the one held and takes over `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int error = errno;
      ::close(fd_);
      errno = error;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace host::posix
