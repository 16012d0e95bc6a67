/*
 * Tests the device-state helpers: the toggle family and action synonym tables, text padding,
 * identifier splitting, negation-aware phrase matching, and the passes that flip a tool name's
 * polarity, align state arguments or pick the enum option the user names. Each pass test wraps one
 * function in a lambda through test::call_pass, builds GroundingCase rows of user text, tools
 * JSON, input call and expected call, and hands them to test::expect_grounding_cases. The last
 * test runs the whole ground_arguments pipeline instead, checking which mentioned enum options
 * survive and when the weak flag is raised.
 */
#include "grounding/device_states.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "grounding/grounding.h"
#include "tests/support/grounding_harness.h"

namespace tarvex {
namespace {

// Joins the views with ", " so a whole table row can be compared as one string; an empty list
// gives an empty string.
std::string listed(const std::vector<std::string_view>& list) {
  std::string out;
  for (std::string_view w : list) {
    // The separator goes only between items, never before the first.
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

// Pins every word of the five toggle families and of the action synonyms, in order, so any edit to
// the tables shows up as a difference in one expected string.
TEST(DeviceStates, ToggleFamiliesAsListed) {
  const std::vector<ToggleFamily>& f = toggle_families();
  // ASSERT rather than EXPECT, because the indexing below reaches f[4] and would read out of range
  // with fewer families.
  ASSERT_EQ(f.size(), 5u);
  // A row is the five word lists of a family joined by " | ": on verbs, off verbs, state keys, on
  // values, off values.
  auto row = [](const ToggleFamily& t) {
    return listed(t.on_verbs) + " | " + listed(t.off_verbs) + " | " + listed(t.state_keys) + " | " +
           listed(t.on_values) + " | " + listed(t.off_values);
  };
  EXPECT_EQ(row(f[0]), "lock | unlock | lock | lock, locked | unlock, unlocked");
  EXPECT_EQ(row(f[1]),
            "turn on, switch on, enable, power on, activate, turn back on, turn it on, back on | "
            "turn off, switch off, disable, power off, deactivate, turn back off, turn it off, back off | "
            "state, on, power, enabled, active, status | on, enable, enabled | off, disable, disabled");
  EXPECT_EQ(row(f[2]), "open | close, shut | open, position, state | open, opened | close, closed");
  EXPECT_EQ(row(f[3]), "mute | unmute | mute | mute, muted | unmute, unmuted");
  // The counts of the level family are checked on top of its row, so a dropped or doubled word
  // also shows as a plain size mismatch.
  EXPECT_EQ(f[4].on_verbs.size(), 16u);
  EXPECT_EQ(f[4].off_verbs.size(), 17u);
  EXPECT_EQ(f[4].on_values.size(), 14u);
  EXPECT_EQ(f[4].off_values.size(), 14u);
  EXPECT_EQ(row(f[4]),
            "increase, raise, turn up, crank up, pump up, bump up, louder, higher, boost, brighter, warmer, hotter, "
            "faster, bigger, up, more | "
            "decrease, lower, turn down, bring down, quieter, softer, reduce, dimmer, cooler, colder, slower, "
            "smaller, down, quiet, dim, less, soften | increase, raise | "
            "increase, up, raise, higher, more, plus, increment, max, maximum, high, highest, loud, fast, bright | "
            "decrease, down, lower, reduce, less, minus, decrement, min, minimum, low, lowest, quiet, slow, dim");
  // The negators are copied into a vector of views through their iterators so listed can join
  // them.
  EXPECT_EQ(listed({toggle_negators.begin(), toggle_negators.end()}), "don't, do not, dont, never, not");

  const std::vector<ActionSynonyms>& a = action_synonyms();
  std::string actions;
  // Each entry becomes "canonical: synonyms; ", which is why the expected string ends with "; ".
  for (const ActionSynonyms& e : a) actions += std::string(e.canonical) + ": " + listed(e.synonyms) + "; ";
  EXPECT_EQ(actions,
            "resume: resume, carry on, continue, keep going, keep cleaning, go on; pause: pause, hold on; "
            "stop: stop, halt, cancel; start: start, begin; ");
  // Built once: every call hands out the same tables.
  EXPECT_EQ(&toggle_families(), &f);
  EXPECT_EQ(&action_synonyms(), &a);
}

// Eight threads race on the first use of the two tables, even indices fetching action_synonyms and
// odd ones toggle_families, while each also runs toggle_value_agrees; every recorded address must
// then equal what a later call returns, so each table is built only once.
TEST(DeviceStatesThreaded, TablesBuiltOnceOnFirstUse) {
  // Sized before any thread starts, so each thread writes only its own element and the vector
  // never reallocates under them.
  std::vector<const void*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value; by reference every thread would read the loop variable as it
    // changes.
    threads.emplace_back([&seen, i] {
      seen[i] = i % 2 ? static_cast<const void*>(&toggle_families()) : static_cast<const void*>(&action_synonyms());
      EXPECT_TRUE(toggle_value_agrees(padded_text("turn it off"), "off"));
    });
  }
  // All threads are joined before seen is read.
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], i % 2 ? static_cast<const void*>(&toggle_families())
                             : static_cast<const void*>(&action_synonyms()));
  }
}

TEST(DeviceStates, PaddedText) {
  // One space is added on each side, so even empty text comes back as two spaces.
  EXPECT_EQ(padded_text(""), "  ");
  // Letters are lowercased, the hyphen, tab, comma and "!" each become one space and the
  // apostrophe and digits stay; so ", " turns into two spaces and "5x!" plus the padding ends as
  // "5x" followed by two spaces.
  EXPECT_EQ(padded_text("Turn-ON the\tLIGHT's, 5x!"), " turn on the light's  5x  ");
  // Other bytes from 0x80 up become one space each; U+2019 is an apostrophe.
  EXPECT_EQ(padded_text("Caf\xC3\xA9\xE2\x80\x99s \xE2\x80\x98x\xE2\x80"), " caf  's    x   ");
}

// The expected lists show camel case and underscores splitting words, everything lowercased, words
// such as get, set, on, the, for, me, with and and dropped only as whole words (withdraw and
// android survive), uppercase runs like XML, JSON and USB giving no word, digits staying inside a
// word, and high bytes ending a word.
TEST(DeviceStates, SplitIdentifierWords) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"getUserName", {"user", "name"}},
      {"turn_on_lights", {"turn", "lights"}},
      {"v2Beta", {"v2beta"}},
      {"XMLParser", {"parser"}},
      {"JSON", {}},
      {"setUSBMode", {"mode"}},
      {"set_the_timer_for_me", {"timer"}},
      {"with_withdraw and_android", {"withdraw", "android"}},
      {"caf\xC3\xA9_Lights2go", {"caf", "lights2go"}},
      {"", {}},
  };
  // The identifier is streamed into the failure message so a failing case names itself.
  for (const auto& [id, words] : cases) EXPECT_EQ(split_identifier_words(id), words) << id;
}

TEST(DeviceStates, UnnegatedPhrase) {
  struct Case {
    std::string text;
    std::vector<std::string_view> phrases;
    bool want;
  };
  // The cannot and nothing rows expect "not" to count as a negator even inside a longer word, as
  // long as it lies close enough before the phrase; any one unnegated occurrence of any listed
  // phrase is enough for true, so "please unlock" passes through "unlock" though "lock" never
  // stands as a whole word there.
  const std::vector<Case> cases = {
      {"turn on the fan", {"turn on"}, true},
      {"Turn On", {"turn on"}, true},
      {"return on time", {"turn on"}, false},  // whole words only
      {"don't turn off the fan", {"turn off"}, false},
      {"don\xE2\x80\x99t turn off the fan", {"turn off"}, false},
      {"do not  turn off", {"turn off"}, false},
      {"I cannot turn on the heater", {"turn on"}, false},
      {"there is nothing on", {"on"}, false},
      {"not now, but later please turn on", {"turn on"}, true},  // the negator is more than 12 bytes back
      {"never turn on; no wait, turn on", {"turn on"}, true},    // the second occurrence counts
      {"never lock it", {"unlock", "lock"}, false},
      {"please unlock", {"lock", "unlock"}, true},
  };
  // Every text is padded first, as all matcher calls in this file are.
  for (const Case& c : cases) EXPECT_EQ(text_has_unnegated_phrase(padded_text(c.text), c.phrases), c.want) << c.text;
}

TEST(DeviceStates, StatedSideAndAgreement) {
  // Index 1 is the power family, whose verbs are on and off.
  const ToggleFamily& power = toggle_families()[1];
  // "off" alone is not an off verb, so only the on side is stated.
  EXPECT_EQ(stated_toggle_side(padded_text("turn it on and off"), power), ToggleSide::first);
  // Both sides stated without negation give none rather than the earlier side.
  EXPECT_EQ(stated_toggle_side(padded_text("turn on the fan and turn off the light"), power), ToggleSide::none);
  // The negated off leaves neither side stated.
  EXPECT_EQ(stated_toggle_side(padded_text("don't turn off the fan"), power), ToggleSide::none);
  // Verbs match after lowercasing, so DISABLE counts as the off side.
  EXPECT_EQ(stated_toggle_side(padded_text("please DISABLE wifi"), power), ToggleSide::second);

  // The value is compared without regard to case.
  EXPECT_TRUE(toggle_value_agrees(padded_text("switch off the fan please"), "OFF"));
  EXPECT_FALSE(toggle_value_agrees(padded_text("switch off the fan please"), "on"));
  EXPECT_FALSE(toggle_value_agrees(padded_text("switch it off please"), "off"));  // no off phrase
  // "locked" is an on value of the lock family and "lock" its on verb, so they agree.
  EXPECT_TRUE(toggle_value_agrees(padded_text("lock the door"), "locked"));
  // "brighter" is a level on verb and "bright" a level on value.
  EXPECT_TRUE(toggle_value_agrees(padded_text("make it brighter"), "bright"));
  EXPECT_FALSE(toggle_value_agrees(padded_text("what is the weather"), "on"));
}

// Each family has a pair of sibling tools here, so a flipped name always has a declared tool to
// land on.
const std::string kLightTools =
    R"([{"name":"enable_lights"},{"name":"disable_lights"},{"name":"lights_on"},{"name":"lights_off"},)"
    R"({"name":"lock_door"},{"name":"unlock_door"},{"name":"open_garage"},{"name":"close_garage"},)"
    R"({"name":"mute_tv"},{"name":"unmute_tv"},{"name":"increase_volume"},{"name":"decrease_volume"}])";

// Builds a one-element call list; args is spliced in as raw JSON text, so it must itself be valid
// JSON.
std::string one_call(const std::string& name, const std::string& args = "{}") {
  return R"([{"name":")" + name + R"(","arguments":)" + args + "}]";
}

// Runs once per call and overwrites the call's name string with whatever
// correct_tool_name_polarity returns for it.
const test::GroundingTextPass kPolarity = test::call_pass([](GroundingCall& call, const test::GroundingPassEnv& env) {
  call.name->text = correct_tool_name_polarity(env.context, env.tool_specs, call.name->text);
});

TEST(DeviceStates, ToolNamePolarity) {
  // Tools default to kLightTools; a row may pass its own list to leave out a sibling.
  auto row = [](std::string label, std::string text, std::string in, std::string out,
                std::string tools = kLightTools) {
    return test::GroundingCase{.label = std::move(label),
                               .user_text = std::move(text),
                               .tools_json = std::move(tools),
                               .calls = one_call(in),
                               .expected = one_call(out)};
  };
  // A name is flipped only when the user states the other side unnegated and the flipped name is a
  // declared tool: lights_on keeps its name because "on" is not read as a name word, a name
  // already on the stated side stays, and with disable_lights undeclared enable_lights stays too;
  // with several matching words the one at the lowest position in the name is flipped, so
  // enable_x_enable becomes disable_x_enable even though enable_x_disable is listed first.
  test::expect_grounding_cases(
      {
          row("off swaps enable", "turn off the lights", "enable_lights", "disable_lights"),
          row("on is no name word", "turn off the lights", "lights_on", "lights_on"),
          row("negated", "don't turn off the lights", "enable_lights", "enable_lights"),
          row("curly negation", "don\xE2\x80\x99t turn off the lights", "enable_lights", "enable_lights"),
          row("both sides", "turn on the fan and turn off the lights", "enable_lights", "enable_lights"),
          row("lock", "unlock the front door", "lock_door", "unlock_door"),
          row("open", "open the garage", "close_garage", "open_garage"),
          row("shut", "shut the garage", "open_garage", "close_garage"),
          row("mute", "mute the tv", "unmute_tv", "mute_tv"),
          row("level", "turn up the volume", "decrease_volume", "increase_volume"),
          row("right side already", "turn off the lights", "disable_lights", "disable_lights"),
          row("no sibling declared", "turn off the lights", "enable_lights", "enable_lights",
              R"([{"name":"enable_lights"},{"name":"disable_fan"}])"),
          // The lowest word position wins over the order of the tools.
          row("first position first", "turn off everything", "enable_x_enable", "disable_x_enable",
              R"([{"name":"enable_x_disable"},{"name":"disable_x_enable"},{"name":"enable_x_enable"}])"),
      },
      kPolarity);
  // Separators and letter case of the sibling's name may differ.
  test::expect_grounding_cases({{.label = "camel case sibling",
                                 .user_text = "please disable the lights",
                                 .tools_json = R"([{"name":"EnableLights"},{"name":"DisableLights"}])",
                                 .calls = one_call("EnableLights"),
                                 .expected = one_call("DisableLights"),
                                 .raw_tools = true}},
                               kPolarity);
}

// Hands the arguments object by reference together with the call's name, so align_state_args edits
// argument values in place.
const test::GroundingTextPass kAlign = test::call_pass([](GroundingCall& call, const test::GroundingPassEnv& env) {
  align_state_args(*call.arguments, env.context, env.tool_specs, env.tool_schemas, call.name->text);
});

// The light tool mixes booleans whose keys do and do not name a state, enums with and without
// on/off options, a free string and a const; the vacuum tool carries action and level enums.
TEST(DeviceStates, AlignStateArgs) {
  const std::string tools =
      R"([{"name":"light","parameters":{"type":"object","properties":{)"
      R"("is_on":{"type":"boolean"},"notifications_enabled":{"type":"boolean"},"power_off":{"type":"boolean"},)"
      R"("state":{"type":"boolean"},"mode":{"type":"string","enum":["On","Off"]},)"
      R"("heat":{"type":"string","enum":["heat","cool"]},"name":{"type":"string"},"fixed":{"const":"Off"}}}},)"
      R"({"name":"vacuum","parameters":{"type":"object","properties":{)"
      R"("action":{"type":"string","enum":["Resume","pause","stop"]},)"
      R"("level":{"type":"string","enum":["low","high"]}}}}])";
  // Both tools share one schema string; only the called tool changes per row.
  auto row = [&tools](std::string label, std::string text, std::string tool, std::string in, std::string out) {
    return test::GroundingCase{.label = std::move(label),
                               .user_text = std::move(text),
                               .tools_json = tools,
                               .calls = one_call(tool, in),
                               .expected = one_call(tool, out)};
  };
  // The rows expect: booleans with a state word in their key to follow the stated side while
  // power_off and the free name string stay; an enum to take its declared spelling, so Off and not
  // off; the later family to win when two are stated, so close makes state false; an undeclared
  // boolean key to be aligned all the same; a const to act as the only option; a synonym to pick
  // its canonical action in the declared spelling; two named actions to change nothing; and a
  // negated stop to leave hold on choosing pause.
  test::expect_grounding_cases(
      {
          row("booleans follow the stated side", "switch on the light", "light",
              R"({"is_on":false,"notifications_enabled":false,"power_off":false,"name":"off"})",
              R"({"is_on":true,"notifications_enabled":true,"power_off":false,"name":"off"})"),
          row("enum takes the declared spelling", "turn it off", "light", R"({"mode":"On","heat":"heat"})",
              R"({"mode":"Off","heat":"heat"})"),
          row("negated off states nothing", "don't turn off the fan", "light", R"({"is_on":true,"mode":"On"})",
              R"({"is_on":true,"mode":"On"})"),
          row("a later family wins", "turn on the fan and close the vent", "light", R"({"state":true})",
              R"({"state":false})"),
          row("an undeclared boolean key still counts", "turn off the light", "light", R"({"power":true})",
              R"({"power":false})"),
          row("options from the compiled schema", "turn it off", "light", R"({"fixed":"on"})", R"({"fixed":"Off"})"),
          row("synonym picks the action", "carry on cleaning", "vacuum", R"({"action":"pause"})",
              R"({"action":"Resume"})"),
          row("two actions named", "pause or stop it", "vacuum", R"({"action":"pause"})", R"({"action":"pause"})"),
          row("negated action", "don't stop yet, just hold on", "vacuum", R"({"action":"stop"})",
              R"({"action":"pause"})"),
          row("level values", "make it louder", "vacuum", R"({"level":"low"})", R"({"level":"high"})"),
      },
      kAlign);
}

// Hands the arguments object by reference, so pick_mentioned_enum_option replaces the option in
// place.
const test::GroundingTextPass kPick = test::call_pass([](GroundingCall& call, const test::GroundingPassEnv& env) {
  pick_mentioned_enum_option(*call.arguments, env.context, env.tool_specs, env.tool_schemas, call.name->text);
});

// An option is replaced only when exactly one other option is named as a whole word and the
// current value is not: digit-only options and one-option enums never move, TURBO matches Turbo
// but writes the declared spelling, and "highest" does not name high.
TEST(DeviceStates, PickMentionedEnumOption) {
  const std::string tools =
      R"([{"name":"fan","parameters":{"type":"object","properties":{)"
      R"("speed":{"type":"string","enum":["low","medium","high"]},"preset":{"type":"string","enum":["Eco","Turbo"]},)"
      R"("timer":{"type":"string","enum":["10","20"]},"only":{"type":"string","enum":["single"]}}}}])";
  auto row = [&tools](std::string label, std::string text, std::string in, std::string out) {
    return test::GroundingCase{.label = std::move(label),
                               .user_text = std::move(text),
                               .tools_json = tools,
                               .calls = one_call("fan", in),
                               .expected = one_call("fan", out)};
  };
  test::expect_grounding_cases(
      {
          row("named option", "set the fan to high", R"({"speed":"medium"})", R"({"speed":"high"})"),
          row("value named too", "set it from medium to high", R"({"speed":"medium"})", R"({"speed":"medium"})"),
          row("declared spelling", "switch to TURBO mode", R"({"preset":"eco"})", R"({"preset":"Turbo"})"),
          row("digits only never count", "set the timer to 20", R"({"timer":"10"})", R"({"timer":"10"})"),
          row("one option is not enough", "single", R"({"only":"x"})", R"({"only":"x"})"),
          row("two options named", "low or high", R"({"speed":"medium"})", R"({"speed":"medium"})"),
          row("whole words only", "highest please", R"({"speed":"low"})", R"({"speed":"low"})"),
      },
      kPick);
}

// The model's own option, said in other word forms, is kept through the
// pipeline; an option the user does not say still gives way. The weak flag is
// the verdict on the value as the model wrote it.
TEST(DeviceStates, MentionedOptionsThroughThePipeline) {
  // The options chosen for these tools are made of words the user may say apart, in other forms,
  // inside longer words or scattered across the sentence.
  const std::string tools =
      R"([{"name":"get_case","description":"Details of a court case","parameters":{"type":"object","properties":{)"
      R"("case_number":{"type":"string"},"detail":{"type":"string","enum":["status","trial_date","parties"]}},)"
      R"("required":["case_number","detail"]}},)"
      R"({"name":"get_stock_history","description":"Prices over a period","parameters":{"type":"object",)"
      R"("properties":{"company":{"type":"string"},)"
      R"("period":{"type":"string","enum":["month","six_months","year","five_years"]}},)"
      R"("required":["company","period"]}},)"
      R"({"name":"list_servers","description":"Database servers","parameters":{"type":"object","properties":{)"
      R"("engine":{"type":"string","enum":["all","postgres","mysql"]}},"required":["engine"]}},)"
      R"({"name":"find_station","description":"Fuel stations","parameters":{"type":"object","properties":{)"
      R"("fuel":{"type":"string","enum":["gas","diesel","electric"]}},"required":["fuel"]}},)"
      R"({"name":"fan","description":"Fan","parameters":{"type":"object","properties":{)"
      R"("speed":{"type":"string","enum":["low","medium","high"]}},"required":["speed"]}}])";
  // Two calls that differ only in detail; both stay because the user names both options.
  const std::string case_calls = R"([{"name":"get_case","arguments":{"case_number":"C-17","detail":"status"}},)"
                                 R"({"name":"get_case","arguments":{"case_number":"C-17","detail":"trial_date"}}])";
  const std::string periods =
      R"([{"name":"get_stock_history","arguments":{"company":"Acme","period":"six_months"}},)"
      R"({"name":"get_stock_history","arguments":{"company":"Acme","period":"year"}},)"
      R"({"name":"get_stock_history","arguments":{"company":"Acme","period":"five_years"}}])";
  // The gasoline, yellow and fan rows raise the weak flag for the option as the model wrote it,
  // whether or not it is kept; in the gasoline row gas is kept although it is said only as the
  // start of a longer word.
  std::vector<test::GroundingCase> rows = {
      {.label = "words of the option apart",
       .user_text = "For case C-17, get its status and scheduled trial date",
       .calls = case_calls,
       .expected = case_calls},
      {.label = "three periods, one said whole",
       .user_text = "Prices of Acme for the last six months, the last year, and the last five years",
       .calls = periods,
       .expected = periods},
      {.label = "the start of a word",
       .user_text = "List all PostgreSQL servers",
       .calls = one_call("list_servers", R"({"engine":"postgres"})"),
       .expected = one_call("list_servers", R"({"engine":"postgres"})")},
      {.label = "gas in gasoline",
       .user_text = "Find a gasoline station that also has electric chargers",
       .calls = one_call("find_station", R"({"fuel":"gas"})"),
       .expected = one_call("find_station", R"({"fuel":"gas"})"),
       .weak = true},
      {.label = "an option not said gives way",
       .user_text = "Set the fan to high",
       .calls = one_call("fan", R"({"speed":"medium"})"),
       .expected = one_call("fan", R"({"speed":"high"})"),
       .weak = true},
      {.label = "inside a word is not said",
       .user_text = "Set the yellow fan to high",
       .calls = one_call("fan", R"({"speed":"low"})"),
       .expected = one_call("fan", R"({"speed":"high"})"),
       .weak = true},
      {.label = "the words must follow each other",
       .user_text = "Prices of Acme over the last year for six stores, by months",
       .calls = one_call("get_stock_history", R"({"company":"Acme","period":"six_months"})"),
       .expected = one_call("get_stock_history", R"({"company":"Acme","period":"year"})")},
  };
  // The rows leave tools_json empty, so the shared schema is filled in after the list is built.
  for (test::GroundingCase& row : rows) row.tools_json = tools;
  // ground_arguments is used directly as the pass, so these rows go through the whole pipeline
  // rather than a single step.
  test::expect_grounding_cases(rows, ground_arguments);
}

}  // namespace
}  // namespace tarvex
