// The box reader's input over an open file: positioned reads, counted for benchmarks, with
// a note of whether one failed.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "common/errors.hpp"
#include "storage/mp4_box_reader.hpp"

namespace xelvo {

class Mp4FileInput : public Mp4Input {
 public:
  explicit Mp4FileInput(int fd) : fd_(fd) {}

  long read_at(std::uint64_t offset, std::uint8_t* into, std::size_t size,
               std::string& error) override {
    while (true) {
      ++read_calls_;
      const ssize_t got = ::pread(fd_, into, size, static_cast<off_t>(offset));
      if (got >= 0) {
        bytes_read_ += static_cast<std::uint64_t>(got);
        return static_cast<long>(got);
      }
      if (errno != EINTR) {
        error = last_os_error();
        read_failed_ = true;
        return -1;
      }
    }
  }

  std::uint64_t read_calls() const { return read_calls_; }
  std::uint64_t bytes_read() const { return bytes_read_; }
  // Whether a read call failed: the reader's answer then says more about the disk than
  // about the file's content.
  bool read_failed() const { return read_failed_; }

 private:
  int fd_;
  std::uint64_t read_calls_ = 0;
  std::uint64_t bytes_read_ = 0;
  bool read_failed_ = false;
};

}  // namespace xelvo
