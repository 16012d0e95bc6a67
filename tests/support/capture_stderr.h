// Captures what the process writes to standard error while it lives.
#pragma once

#include <string>

namespace tarvex::test {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Stops capturing (once) and returns everything written meanwhile.
  std::string finish();

 private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
  std::string text_;
};

}  // namespace tarvex::test
