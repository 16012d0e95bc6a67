/*
 * Carries out value repairs on call arguments: bare file extensions become MIME types from a fixed
 * lowercase table, a temperature is converted between Celsius and Fahrenheit when the parameter
 * names one unit and the user's text gives the number in the other, a lone numeric parameter left
 * out is filled from a "by N" phrase, and whole numbers of float-typed parameters gain ".0". The
 * repairs either edit JsonValue text in place or return new number text; the tool-dependent ones
 * look parameters up through the ToolSpec list and find_param_spec. Numbers are printed with
 * std::to_chars, which does not depend on the locale.
 */
#include "grounding/units.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "grounding/text_utils.h"
#include "schema/json_text.h"

namespace tarvex {

const std::array<MimeExtension, 46> mime_extensions = {{
    {"csv", "text/csv"},
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},
    {"heic", "image/heic"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"flac", "audio/flac"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"py", "text/x-python"},
    {"js", "application/javascript"},
    {"apk", "application/vnd.android.package-archive"},
    {"exe", "application/x-msdownload"},
    {"epub", "application/epub+zip"},
    {"rtf", "application/rtf"},
    {"ics", "text/calendar"},
    {"vcf", "text/vcard"},
}};

namespace {

bool contains(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }

// strtod in the C locale over all of `text`, whatever locale the host set.
bool read_whole_double(std::string_view text, double& out) {
  std::size_t used = 0;
  out = read_c_double(text, &used);
  // An empty text fails even though nothing is left unread.
  return !text.empty() && used == text.size();
}

std::int64_t round_to_int64(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // 2^63 - 1 is not a double, so the literal is 2^63 and this test catches every rounded value the
  // cast cannot hold; 1e19 gives the int64 maximum.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// What printf("%lld") and printf("%.1f") write in the C locale.
std::string print_int64(std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string print_one_decimal(double v) {
  char buf[400];  // room for the widest fixed-point double
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  return std::string(buf, r.ptr);
}

bool is_float_type(std::string_view t) { return t == "float" || t == "number" || t == "double"; }

void add_decimal_point(JsonValue& v) {
  // A number already written with a point or exponent stays: "2" becomes "2.0", while "2e3" and
  // "1.5" are unchanged.
  if (v.kind == JsonKind::number && v.text.find_first_of(".eE") == std::string::npos) v.text += ".0";
}

// Whole word `w` at `pos` of the lowered text.
bool unit_word_at(std::string_view lowered, std::size_t pos, std::string_view w) {
  // The size check comes before compare; the byte after the word must not be a letter or digit, so
  // "f" matches in "72 f." but not in "72 fog".
  if (lowered.size() - pos < w.size() || lowered.compare(pos, w.size(), w) != 0) return false;
  const std::size_t after = pos + w.size();
  return after == lowered.size() || !is_ascii_alnum(static_cast<unsigned char>(lowered[after]));
}

}  // namespace

bool is_mime_type_param(const JsonMember& member, std::string_view description) {
  return contains(to_lower_copy(member.key), "mime") || contains(to_lower_copy(description), "mime");
}

std::string normalize_mime_type(std::string_view value) {
  // Spaces, tabs and dots are trimmed and the case folded, so " .PDF" maps to application/pdf; a
  // value with a slash or no table entry comes back as given, untrimmed.
  const std::string t = to_lower_copy(trim_chars(value, " \t."));
  if (!t.empty() && t.find('/') == std::string::npos)
    for (const MimeExtension& e : mime_extensions)
      if (t == e.extension) return std::string(e.mime_type);
  return std::string(value);
}

void convert_values_to_mime_types(JsonValue& value) {
  if (value.kind == JsonKind::string) {
    value.text = normalize_mime_type(value.text);
  } else if (value.kind == JsonKind::array) {
    for (JsonValue& item : value.items) convert_values_to_mime_types(item);
  }
}

bool text_gives_temperature_unit(std::string_view text, std::string_view number, bool fahrenheit) {
  if (number.empty()) return false;
  const std::string lowered = to_lower_copy(text);
  const std::string_view l = lowered;
  for (std::size_t at = l.find(number); at != std::string_view::npos; at = l.find(number, at + number.size())) {
    // A digit or dot before the match means it sits inside a longer number, so "5" is not found in
    // "25" or "2.5"; a digit after it fails the unit test below.
    if (at > 0 && (l[at - 1] == '.' || is_ascii_digit(static_cast<unsigned char>(l[at - 1])))) continue;
    std::size_t p = at + number.size();
    const auto skip_spaces = [&] {
      while (p < l.size() && l[p] == ' ') ++p;
    };
    skip_spaces();
    if (l.substr(p).starts_with("\xC2\xB0")) {
      p += 2;
      skip_spaces();
    } else if (l.substr(p).starts_with("degrees")) {
      p += 7;
      skip_spaces();
    } else if (l.substr(p).starts_with("degree")) {
      p += 6;
      skip_spaces();
    }
    if (fahrenheit ? (unit_word_at(l, p, "f") || unit_word_at(l, p, "fahrenheit"))
                   : (unit_word_at(l, p, "c") || unit_word_at(l, p, "celsius") || unit_word_at(l, p, "centigrade")))
      return true;
  }
  return false;
}

std::string convert_temperature_arg(const JsonMember& member, std::string_view description, std::string_view number,
                                    const GroundingContext& context) {
  const std::string k = to_lower_copy(member.key);
  const std::string d = to_lower_copy(description);
  const bool to_f = k.ends_with("_f") || contains(k, "fahrenheit") || contains(d, "fahrenheit");
  const bool to_c = k.ends_with("_c") || contains(k, "celsius") || contains(d, "celsius");
  // A key and description that name both units, or neither, leave the number alone.
  if (to_f == to_c) return std::string(number);
  double value = 0;
  if (!read_whole_double(number, value)) return std::string(number);
  std::string s(number);
  // Trailing zeros after a point are dropped, so "20.0" is looked for as "20" and later printed as
  // an integer, and "20.50" is looked for as "20.5".
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  const bool integer_form = s.find('.') == std::string::npos;
  // A Celsius parameter converts only when the user gave the number in Fahrenheit, and the other
  // way round.
  if (!text_gives_temperature_unit(context.user_text, s, to_c)) return std::string(number);
  // F = C × 1.8 + 32 and C = F × 5/9 − 160/9: "68" for a Celsius key gives 20, and "36.6" for a
  // Fahrenheit key gives 97.88, printed "97.9".
  const double converted = to_f ? std::fma(value, 1.8, 32.0) : std::fma(value, 0.5555555555555556, -17.77777777777778);
  return integer_form ? print_int64(round_to_int64(converted)) : print_one_decimal(converted);
}

void fill_number_from_by_phrase(JsonValue& arguments, const GroundingContext& context,
                                const std::vector<ToolSpec>& specs, const std::vector<ToolSchema>* schemas,
                                std::string_view tool_name) {
  if (arguments.kind != JsonKind::object) return;
  // The tool is looked at before the text: the outcome is the same, and a
  // call that cannot take the number never reads the text.
  const ToolSpec* tool = nullptr;
  for (const ToolSpec& s : specs)
    if (s.name == tool_name) tool = &s;
  if (!tool) return;
  const ToolSpecParam* numeric = nullptr;
  int count = 0;
  for (const ToolSpecParam& p : tool->params)
    if (p.spec.type == "number" || p.spec.type == "integer") {
      numeric = &p;
      ++count;
    }
  // Only a tool with exactly one number or integer parameter is filled; none or two leave the
  // arguments alone.
  if (count != 1) return;
  if (first_member(arguments, numeric->name)) return;
  if (find_param_spec(specs, schemas, tool_name, numeric->name).has_enum) return;

  const std::vector<std::string> words = split_on_whitespace(to_lower_copy(context.user_text));
  std::string n;
  for (std::size_t i = 1; i < words.size() && n.empty(); ++i) {
    if (words[i - 1] != "by") continue;
    // The first "by" whose next word is all digits once punctuation is trimmed wins: "raise it by
    // 10%." gives 10, while "by ten" gives nothing and the scan goes on.
    const std::string t = trim_chars(words[i], ",.?!;:%");
    if (is_all_digits(t)) n = t;
  }
  if (n.empty()) return;
  // A JSON number has no leading zeros: "by 05" gives 5.
  const std::size_t nz = n.find_first_not_of('0');
  n = nz == std::string::npos ? "0" : n.substr(nz);
  JsonMember m;
  m.key = numeric->name;
  m.value.kind = JsonKind::number;
  m.value.text = n;
  arguments.members.push_back(std::move(m));
}

void format_float_args(JsonValue& arguments, const std::vector<ToolSpec>& specs, std::string_view tool_name) {
  if (arguments.kind != JsonKind::object) return;
  for (JsonMember& m : arguments.members) {
    const ParamSpec spec = find_param_spec(specs, nullptr, tool_name, m);
    // Float-typed parameters gain ".0" on whole numbers; for an array of float items each number
    // item gains it, and strings or other kinds are left alone.
    if (is_float_type(spec.type)) {
      add_decimal_point(m.value);
    } else if (spec.type == "array" && m.value.kind == JsonKind::array && is_float_type(spec.items_type)) {
      for (JsonValue& item : m.value.items) add_decimal_point(item);
    }
  }
}

}  // namespace tarvex
