// Plain recursive reference of the loose call-list check, for tests and the
// fuzz target: one function per rule, indices into the text. The recursion
// follows the nesting, so callers keep inputs shallow.
#pragma once

#include <cstddef>
#include <string>

namespace tarvex::test {

struct LooseCheckReference {
  const std::string& s;
  size_t i = 0;

  bool at_end() const { return i >= s.size(); }
  void blanks() {
    while (!at_end() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  static bool number_char(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
  }
  bool string_literal() {
    ++i;  // the opening quote
    while (!at_end()) {
      if (s[i] == '\\') {
        if (i + 1 >= s.size()) return false;
        i += 2;
      } else if (s[i] == '"') {
        ++i;
        return true;
      } else {
        ++i;
      }
    }
    return false;
  }
  bool word(const std::string& w) {
    if (s.compare(i, w.size(), w) != 0 || s.size() - i < w.size()) return false;
    i += w.size();
    return true;
  }
  bool value() {
    blanks();
    if (at_end()) return false;
    const char c = s[i];
    if (c == '"') return string_literal();
    if (c == '{') return object();
    if (c == '[') {
      ++i;
      blanks();
      if (!at_end() && s[i] == ']') {
        ++i;
        return true;
      }
      for (;;) {
        if (!value()) return false;
        blanks();
        if (at_end()) return false;
        if (s[i] == ',') {
          ++i;
          continue;
        }
        if (s[i] == ']') {
          ++i;
          return true;
        }
        return false;
      }
    }
    if (c == 't') return word("true");
    if (c == 'f') return word("false");
    if (c == 'n') return word("null");
    const size_t start = i;
    if (c == '-') ++i;
    while (!at_end() && number_char(s[i])) ++i;
    return i > start;
  }
  bool object() {
    ++i;
    blanks();
    if (!at_end() && s[i] == '}') {
      ++i;
      return true;
    }
    for (;;) {
      blanks();
      if (at_end() || s[i] != '"' || !string_literal()) return false;
      blanks();
      if (at_end() || s[i] != ':') return false;
      ++i;
      if (!value()) return false;
      blanks();
      if (at_end()) return false;
      if (s[i] == ',') {
        ++i;
        continue;
      }
      if (s[i] == '}') {
        ++i;
        return true;
      }
      return false;
    }
  }
};

// -1 when the text fails, else the position just past its first value.
inline long long loose_check_reference(const std::string& text) {
  LooseCheckReference r{text};
  return r.value() ? static_cast<long long>(r.i) : -1;
}

}  // namespace tarvex::test
