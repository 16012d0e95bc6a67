// A locale whose decimal separator is a comma, for tests that check that the
// library's numbers do not follow the host's locale.
#pragma once

#include <string>

namespace tarvex::test {

// Switches LC_NUMERIC (and LC_ALL) to a comma-decimal locale, compiling one
// into a temporary directory with localedef when none is installed. False
// when no such locale can be had; the locale is then unchanged.
bool enter_comma_decimal_locale();

// Back to the "C" locale; removes a compiled locale.
void leave_comma_decimal_locale();

}  // namespace tarvex::test
