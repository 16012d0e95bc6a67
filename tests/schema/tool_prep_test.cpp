/*
 * Tests the step that takes a JSON array of tool declarations and returns normalised tool text
 * along with one rename map per tool. Golden fixtures check whole inputs end to end, and table
 * tests check the name, type and keyword helpers one at a time. A plain linear-scan renamer serves
 * as the reference for numbering colliding property names across randomly generated names. The
 * remaining tests pin down what comes back unchanged: input that is not a tool array, and input
 * whose enclosing-name cost exceeds the budget. They also fix how deep nesting and long runs of
 * collisions are handled.
 */
#include "schema/tool_prep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "schema/json.h"
#include "schema/tool_prep_internal.h"

namespace tarvex {
namespace {

// Reads the whole file as bytes. If the open fails, the test is marked failed, but an empty string
// is still returned, so the comparison that follows also fails instead of crashing.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string fixture_path(const std::string& name) {
  // Anchoring the path at TARVEX_SOURCE_DIR lets the fixtures be found whatever the test's working
  // directory is.
  return std::string(TARVEX_SOURCE_DIR) + "/tests/fixtures/tools/" + name;
}

// Removes blanks outside string literals, as the caller does before
// preparing the tools.
std::string compact(const std::string& text) {
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      // A backslash and the byte after it are copied as a pair, so an escaped quote does not end
      // the literal. For example, in "a\" b" the space is kept.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // Blanks are dropped only outside literals, so the fixtures can be pretty-printed while the
    // prepared input stays compact.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

// Writes the maps in the fixture layout: one map per line with no blanks inside it, and a final
// newline. An empty list gives "[]\n".
std::string dump_name_maps(const std::vector<ToolNameMap>& maps) {
  if (maps.empty()) return "[]\n";
  std::string out = "[\n";
  for (size_t i = 0; i < maps.size(); ++i) {
    const ToolNameMap& m = maps[i];
    out += "{\"name\":";
    write_json_string(out, m.name);
    out += ",\"declared_name\":";
    write_json_string(out, m.declared_name);
    out += ",\"renames\":[";
    for (size_t k = 0; k < m.renames.size(); ++k) {
      const RenameEntry& r = m.renames[k];
      if (k > 0) out += ',';
      out += "{\"path\":[";
      for (size_t p = 0; p < r.path.size(); ++p) {
        if (p > 0) out += ',';
        write_json_string(out, r.path[p]);
      }
      out += "],\"new_name\":";
      write_json_string(out, r.new_name);
      out += ",\"declared_name\":";
      write_json_string(out, r.declared_name);
      out += '}';
    }
    out += "]}";
    // Every map except the last is followed by a comma.
    out += i + 1 < maps.size() ? ",\n" : "\n";
  }
  return out + "]\n";
}

TEST(ToolPrep, GoldenFixtures) {
  const char* cases[] = {
      "wrapped",       "flat_elements", "name_groups",  "acronyms",        "property_collisions", "nested",
      "defs",          "flat_parameters", "type_names", "unwrap_rules",    "fallback_not_object",
      "fallback_no_name", "fallback_invalid_json",
  };
  for (const char* name : cases) {
    SCOPED_TRACE(name);
    const std::string base = name;
    const std::string input = compact(read_file(fixture_path(base + ".input.json")));
    const ToolSet set = build_tool_set(input);
    // The fixture files end with a newline that tools_json does not have.
    EXPECT_EQ(set.tools_json + "\n", read_file(fixture_path(base + ".tools.json")));
    EXPECT_EQ(dump_name_maps(set.name_maps), read_file(fixture_path(base + ".maps.json")));
    // The "fallback_" cases are inputs that cannot be prepared, so the text must come back byte
    // for byte.
    if (base.rfind("fallback_", 0) == 0) {
      EXPECT_EQ(set.tools_json, input);
    } else {
      // The normalised text is one readable array with one tool per map.
      const JsonValue tools = parse_json_document(set.tools_json);
      ASSERT_EQ(tools.kind, JsonKind::array);
      EXPECT_EQ(tools.items.size(), set.name_maps.size());
      // Trigger members must not survive normalisation anywhere in the output.
      EXPECT_EQ(set.tools_json.find("\"triggers\""), std::string::npos);
    }
  }
}

TEST(ToolPrep, SnakeCaseTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"XMLParser", "xml_parser"},
      {"getWeather2Day", "get_weather2_day"},
      {"Get Weather", "get_weather"},
      {"get-weather", "get_weather"},
      {"get__weather", "get_weather"},
      {"_private", "private"},
      {"getWeather", "get_weather"},
      {"get_weather", "get_weather"},
      {"HTTPRequestURL", "http_request_url"},
      {"userID", "user_id"},
      {"ID", "id"},
      {"A", "a"},
      {"aB", "a_b"},
      {"ABc", "a_bc"},
      {"v2", "v2"},
      {"2FA", "2_fa"},
      {"A1B2", "a1_b2"},
      {"ipV4Address", "ip_v4_address"},
      {"trailing--", "trailing"},
      {"  padded  name  ", "padded_name"},
      {"a.b/c", "a_b_c"},
      {"snake_Case", "snake_case"},
      {"_Upper", "upper"},
      {"x\tY", "x_y"},
      // Kept as declared: non-ASCII bytes, or nothing alphanumeric.
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xC3\x89tat", "\xC3\x89tat"},
      {"!!!", "!!!"},
      {"_", "_"},
      {"", ""},
  };
  // Camel humps and letter-digit boundaries split words, an acronym stays whole up to its last
  // capital before a lowercase letter, and separator runs collapse to one underscore. Leading and
  // trailing separators are dropped. Input with non-ASCII bytes or nothing alphanumeric is
  // returned as declared.
  for (const auto& [in, out] : cases) EXPECT_EQ(to_snake_case(in), out) << in;
}

TEST(ToolPrep, TypeNameTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"List<String>", "array"}, {"String[]", "array"},   {"Integer", "integer"}, {"Dict", "object"},
      {"Bool", "boolean"},       {"char", "string"},      {"any", "string"},      {"Optional<String>", "Optional<String>"},
      {"[]", "array"},           {"x[]", "array"},        {"Big_Decimal", "number"}, {"big-integer", "integer"},
      {"Hash Map", "object"},    {"ArrayList<X>", "array"}, {"Set[int]", "array"}, {"NONE", "null"},
      {"Character", "string"},   {"tuple", "array"},      {"Double", "number"},   {"short", "integer"},
      {"[", "["},                {"", ""},                {"Str", "Str"},         {"\xC3\x89tat", "\xC3\x89tat"},
  };
  // Collection spellings map to "array", and numeric, text and map spellings map to their JSON
  // type. "Optional<String>", "Str" and a lone "[" are left as declared.
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_type_name(in), out) << in;
}

TEST(ToolPrep, KeywordTables) {
  // The table must be sorted with no repeated entry. The checks below show that lookup is
  // case-sensitive, and that "contentSchema" counts as a subschema keyword but not as a schema
  // keyword.
  EXPECT_TRUE(std::is_sorted(schema_keywords.begin(), schema_keywords.end()));
  EXPECT_EQ(std::adjacent_find(schema_keywords.begin(), schema_keywords.end()), schema_keywords.end());
  EXPECT_TRUE(is_schema_keyword("$defs"));
  EXPECT_TRUE(is_schema_keyword("uniqueItems"));
  EXPECT_TRUE(is_schema_keyword("type"));
  EXPECT_FALSE(is_schema_keyword("Type"));
  EXPECT_FALSE(is_schema_keyword("contentSchema"));
  EXPECT_FALSE(is_schema_keyword("triggers"));
  for (const char* k : {"if", "not", "items", "contains", "propertyNames", "additionalProperties", "then", "else",
                        "unevaluatedProperties", "contentSchema"}) {
    EXPECT_TRUE(is_subschema_keyword(k)) << k;
  }
  // These hold a map or an array of schemas instead of one schema, and lookup is case-sensitive
  // here too.
  for (const char* k : {"properties", "prefixItems", "anyOf", "$defs", "Items"}) EXPECT_FALSE(is_subschema_keyword(k)) << k;
}

TEST(ToolPrep, TriggerMembersMoveToTheEnd) {
  auto member = [](const char* key) {
    JsonMember m;
    m.key = key;
    return m;
  };
  std::vector<JsonMember> members = {member("triggers"), member("a"), member("triggers"), member("b"), member("c")};
  // The helper works like std::remove: it returns where the tail to erase begins, and the kept
  // members stay in their order.
  members.erase(remove_trigger_members(members), members.end());
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[1].key, "b");
  EXPECT_EQ(members[2].key, "c");
}

TEST(ToolPrep, InputsThatAreNotToolArrays) {
  // Malformed JSON, trailing text, a non-array, a nested array, a member without a name, a null
  // name and a null element all come back unchanged with no maps.
  for (const char* text : {"", "{\"name\":\"a\"}", "42", "[{\"name\":\"a\"}]x", "[{\"name\":\"a\"},]", "[[]]",
                           "[{\"name\":\"a\"},{}]", "[{\"name\":null}]", "[{\"name\":\"a\"},null]"}) {
    const ToolSet set = build_tool_set(text);
    EXPECT_EQ(set.tools_json, text);
    EXPECT_TRUE(set.name_maps.empty()) << text;
  }
  // An empty array is a valid tool list, so it passes through with no maps.
  const ToolSet empty = build_tool_set("[]");
  EXPECT_EQ(empty.tools_json, "[]");
  EXPECT_TRUE(empty.name_maps.empty());
}

// The numbering of colliding names, written plainly: scan every entry.
struct NaiveRenamer {
  std::vector<RenameEntry> entries;
  // A pair of path and declared name seen before returns its earlier name. Otherwise the
  // snake-case base is numbered __2, __3 and so on until no other declared name at the same path
  // holds it. For example, "A" gets "a", then "a" at that path gets "a__2".
  std::string map(const std::vector<std::string>& path, const std::string& declared, bool keywords_taken) {
    for (const RenameEntry& e : entries) {
      if (e.path == path && e.declared_name == declared) return e.new_name;
    }
    const std::string base = to_snake_case(declared);
    auto conflicts = [&](const std::string& candidate) {
      // Schema keywords are taken only when the caller says the names sit beside schema members.
      if (keywords_taken && is_schema_keyword(candidate)) return true;
      for (const RenameEntry& e : entries) {
        if (e.path == path && e.new_name == candidate && e.declared_name != declared) return true;
      }
      return false;
    };
    std::string candidate = base;
    for (int n = 2; conflicts(candidate); ++n) candidate = base + "__" + std::to_string(n);
    entries.push_back(RenameEntry{path, candidate, declared});
    return candidate;
  }
};

TEST(ToolPrep, PropertyNumberingMatchesPlainScan) {
  // A fixed seed keeps every failure reproducible.
  std::mt19937 rng(7);
  // The pieces are chosen to collide: case variants, separators, the keyword "type", a piece like
  // an existing suffix ("__2"), and a non-ASCII character that blocks snake-casing.
  const char* pieces[] = {"a", "A", "_", "-", "b", "type", "Type", "__2", "2", " ", "\xC3\xA9"};
  const std::vector<std::vector<std::string>> paths = {{}, {"x"}, {"x", "y"}, {"y"}};
  for (int round = 0; round < 40; ++round) {
    ToolNameMap map;
    PropertyRenamer renamer{map, {}};
    NaiveRenamer naive;
    for (int i = 0; i < 120; ++i) {
      std::string declared;
      const int len = std::uniform_int_distribution<int>(1, 4)(rng);
      for (int k = 0; k < len; ++k) declared += pieces[std::uniform_int_distribution<int>(0, 10)(rng)];
      const auto& path = paths[std::uniform_int_distribution<int>(0, 3)(rng)];
      // Keywords are taken only at the top-level path, and only in even rounds, the way flat
      // parameters are treated.
      const bool flat = path.empty() && round % 2 == 0;
      ASSERT_EQ(map_property_name(renamer, path, declared, flat), naive.map(path, declared, flat)) << declared;
    }
    // Both renamers must add exactly one entry per new pair of path and declared name.
    ASSERT_EQ(map.renames.size(), naive.entries.size());
  }
}

TEST(ToolPrep, ManyCollidingParametersAreNumberedInOrder) {
  // 2000 declared names that all become "a": numbered a, a__2, ..., a__2000.
  std::string tools = "[{\"name\":\"t\",\"parameters\":{\"properties\":{";
  for (int i = 0; i < 2000; ++i) {
    // "a" followed by a distinct run of separators (bijective base 4).
    std::string name = "a";
    // For example, i=4 gives "a ", i=5 gives "a--" and i=6 gives "a_-". Every suffix is distinct,
    // yet all of them snake-case to "a".
    for (int x = i; x > 0; x = (x - 1) / 4) name += "-_. "[(x - 1) % 4];
    if (i > 0) tools += ',';
    tools += "\"" + name + "\":{}";
  }
  tools += "}}}]";
  const ToolSet set = build_tool_set(tools);
  ASSERT_EQ(set.name_maps.size(), 1u);
  const std::vector<RenameEntry>& renames = set.name_maps[0].renames;
  ASSERT_EQ(renames.size(), 2000u);
  EXPECT_EQ(renames[0].new_name, "a");
  // Numbers follow declaration order with none skipped, so the i-th name, counting from zero, gets
  // "a__" followed by i+1.
  for (size_t i = 1; i < renames.size(); ++i) ASSERT_EQ(renames[i].new_name, "a__" + std::to_string(i + 1));
}

TEST(ToolPrep, FlatParametersNeverTakeAKeywordName) {
  // "Type" and "Description" would become second "type" and "description"
  // members of the same object; "Title" would read as the keyword later.
  const ToolSet set = build_tool_set(
      "[{\"name\":\"t\",\"parameters\":{\"type\":\"object\",\"Type\":{},\"Description\":{},\"Title\":{},"
      "\"Type\":{}}}]");
  // The second "Type" has the same declared name at the same path, so it reuses "type__2" instead
  // of taking "type__3".
  EXPECT_EQ(set.tools_json,
            "[{\"name\":\"t\",\"parameters\":{\"type\":\"object\",\"type__2\":{},\"description__2\":{},"
            "\"title__2\":{},\"type__2\":{}}}]");
  // Inside a "properties" object the names are all parameters.
  const ToolSet nested = build_tool_set("[{\"name\":\"t\",\"parameters\":{\"properties\":{\"Type\":{}}}}]");
  // Keywords are not taken here, so "Type" becomes plain "type".
  EXPECT_EQ(nested.tools_json, "[{\"name\":\"t\",\"parameters\":{\"properties\":{\"type\":{}}}}]");
}

// Every parameter below a property copies and compares the enclosing names,
// so a long name above many parameters would cost time and memory quadratic
// in the input; past a budget of such work linear in the input nothing is
// normalised.
TEST(ToolPrep, LongEnclosingNamesAreBounded) {
  const std::string long_name(32 * 1024, 'x');
  const auto tools_with = [&](int count, bool branches) {
    // Every parameter's path starts with the 32 KiB name.
    std::string tools = "[{\"name\":\"t\",\"parameters\":{\"properties\":{\"" + long_name + "\":{";
    tools += branches ? "\"anyOf\":[" : "\"properties\":{";
    for (int i = 0; i < count; ++i) {
      if (i > 0) tools += ',';
      // Distinct parameters, or one parameter in many branches (no new entries).
      tools += branches ? "{\"properties\":{\"a\":{}}}" : "\"p" + std::to_string(i) + "\":{}";
    }
    tools += branches ? "]}}}}]" : "}}}}}]";
    return tools;
  };
  // 32 KiB of path for each of 20 parameters: well inside the budget.
  const ToolSet small = build_tool_set(tools_with(20, false));
  ASSERT_EQ(small.name_maps.size(), 1u);
  // That makes 21 entries: the long property itself plus its 20 parameters.
  EXPECT_EQ(small.name_maps[0].renames.size(), 21u);
  for (const bool branches : {false, true}) {
    SCOPED_TRACE(branches ? "branches" : "parameters");
    const std::string tools = tools_with(1000, branches);
    const ToolSet set = build_tool_set(tools);
    // With 1000 parameters or branches below the long name, the work passes the budget, so the
    // input comes back unchanged.
    EXPECT_EQ(set.tools_json, tools);
    EXPECT_TRUE(set.name_maps.empty());
  }
}

TEST(ToolPrep, DeepSchemasAreNormalisedToTheReaderLimit) {
  // 30 nested properties objects: 61 levels of containers plus the array.
  std::string tools = "[{\"name\":\"t\",\"parameters\":";
  // Each round adds two container levels, a schema object and its "properties" object.
  for (int i = 0; i < 30; ++i) tools += "{\"properties\":{\"deepName\":";
  tools += "{}";
  for (int i = 0; i < 30; ++i) tools += "}}";
  tools += "}]";
  const ToolSet set = build_tool_set(tools);
  ASSERT_EQ(set.name_maps.size(), 1u);
  const std::vector<RenameEntry>& renames = set.name_maps[0].renames;
  ASSERT_EQ(renames.size(), 30u);
  // The deepest entry's path lists the 29 "deepName" properties that enclose it.
  EXPECT_EQ(renames.back().path.size(), 29u);
  EXPECT_EQ(renames.back().new_name, "deep_name");
  // No "deepName" is left at any level, the deepest included.
  EXPECT_EQ(set.tools_json.find("deepName"), std::string::npos);
}

}  // namespace
}  // namespace tarvex
