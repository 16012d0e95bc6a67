/*
 * Makes a uniquely named folder under the system temporary folder on construction and deletes it
 * with everything inside on destruction.
 */
#include "tests/support/temp_folder.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tarvex::test {

TempFolder::TempFolder(std::string_view label) {
  std::string name = (std::filesystem::temp_directory_path() / ("tarvex-" + std::string(label) + "-XXXXXX")).string();
  // mkdtemp fills in the six X characters in place, so name holds the real path afterwards.
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("TempFolder: mkdtemp failed for " + name);
  path_ = name;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // A test may have taken its own write permission away.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  // Errors are swallowed so the destructor never throws.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tarvex::test
