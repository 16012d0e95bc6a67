/*
 * Redirects standard error into an unlinked temporary file while capturing; finish restores the
 * saved descriptor and reads the file back, and the destructor calls it.
 */
#include "tests/support/capture_stderr.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tarvex::test {

StderrCapture::StderrCapture() {
  // Flushing first keeps earlier buffered output out of the capture.
  std::fflush(stderr);
  char path[] = "/tmp/tarvex_stderr_XXXXXX";
  file_fd_ = mkstemp(path);
  if (file_fd_ < 0) throw std::runtime_error("StderrCapture: mkstemp failed");
  unlink(path);
  saved_fd_ = dup(STDERR_FILENO);
  dup2(file_fd_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() { finish(); }

std::string StderrCapture::finish() {
  // A second call returns the stored text unchanged.
  if (saved_fd_ < 0) return text_;
  std::fflush(stderr);
  dup2(saved_fd_, STDERR_FILENO);
  close(saved_fd_);
  saved_fd_ = -1;
  lseek(file_fd_, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(file_fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
  close(file_fd_);
  file_fd_ = -1;
  return text_;
}

}  // namespace tarvex::test
