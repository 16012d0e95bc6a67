// A folder of the calling process's own for a test's files: made with a
// unique name under the system's temporary folder and removed, with all it
// holds, when the object goes. Two tests, or two runs of one test binary at
// the same time, never share a path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvex::test {

class TempFolder {
 public:
  // The folder's name begins "tarvex-<label>-"; throws when none can be made.
  explicit TempFolder(std::string_view label);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tarvex::test
