/*
 * Switches the process to a locale that prints decimals with a comma, or reports that none can be
 * had. It first tries a few installed names. Failing that, it compiles de_DE with localedef into a
 * fresh temporary folder and points LOCPATH there. The folder's path is kept in compiled_dir until
 * leave_comma_decimal_locale restores "C" and deletes it. Each pair of calls should therefore be
 * balanced.
 */
#include "tests/support/session_locale.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tarvex::test {
namespace {

// Path of the folder holding a compiled locale; empty when none was made, which tells
// leave_comma_decimal_locale whether there is anything to delete.
std::string compiled_dir;

// A locale name can be accepted by setlocale without using a comma, so the separator is checked by
// actually formatting 1.5.
bool comma_decimal_now() {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.1f", 1.5);
  return std::string(buf) == "1,5";
}

bool try_names() {
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr && comma_decimal_now()) return true;
  }
  // A name that set but failed the check must not stay in effect.
  std::setlocale(LC_ALL, "C");
  return false;
}

}  // namespace

bool enter_comma_decimal_locale() {
  if (try_names()) return true;
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return false;
  std::string dir = (base / "tarvex-locale-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return false;
  compiled_dir = dir;
  const std::string command =
      "localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
  if (std::system(command.c_str()) == 0) {
    setenv("LOCPATH", dir.c_str(), 1);
    if (try_names()) return true;
    unsetenv("LOCPATH");
  }
  // Removes the temporary folder whether or not localedef ran.
  leave_comma_decimal_locale();
  return false;
}

void leave_comma_decimal_locale() {
  std::setlocale(LC_ALL, "C");
  if (!compiled_dir.empty()) {
    unsetenv("LOCPATH");
    std::error_code ec;
    std::filesystem::remove_all(compiled_dir, ec);
    compiled_dir.clear();
  }
}

}  // namespace tarvex::test
