// The whole grounding pipeline as bytes of user text per second: a table of
// realistic requests, and one call list against 256 KiB and 1 MiB of user
// text (equal rates at both sizes show linear time).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "grounding/grounding.h"
#include "schema/schema.h"
#include "schema/tool_prep.h"

namespace {

// Five tools, a few with required fields, an enum on state and number types on brightness and
// temp_c; prepared() passes this text through build_tool_set once and never uses it again.
const char* kTools = R"([
  {"name":"set_light","description":"Switch a light","parameters":{"type":"object","properties":{
    "room":{"type":"string","description":"the room"},"state":{"type":"string","enum":["on","off"]},
    "brightness":{"type":"number"}},"required":["state"]}},
  {"name":"send_email","description":"Send an email","parameters":{"type":"object","properties":{
    "to":{"type":"string"},"subject":{"type":"string"},"body":{"type":"string"}},"required":["to"]}},
  {"name":"book_ride","description":"Book a ride","parameters":{"type":"object","properties":{
    "pickup_location":{"type":"string"},"dropoff_location":{"type":"string"}}}},
  {"name":"create_event","description":"Calendar","parameters":{"type":"object","properties":{
    "title":{"type":"string"},"start_time":{"type":"string"},"phone":{"type":"string"}},"required":["title"]}},
  {"name":"convert_file","description":"Convert a file","parameters":{"type":"object","properties":{
    "mime_type":{"type":"string"},"temp_c":{"type":"number"}},"required":["mime_type"]}}
])";

struct Request {
  const char* user;
  const char* calls;
};

// Each pair holds user text and the calls a model might return for it, and their arguments often
// differ from the text: the state, a case change, a short code for the airport, a date and part of
// a phone number, a unit. This gives ground_arguments values to compare against the text.
const Request kRequests[] = {
    {"please switch off the Living Room light", R"([{"name":"set_light","arguments":{"state":"on","room":"living room"}}])"},
    {"turn off all the lights except the kitchen",
     R"([{"name":"set_light","arguments":{"state":"off","room":"kitchen"}},{"name":"set_light","arguments":{"state":"off","room":"hall"}}])"},
    {"get me a ride from the airport to Union Square please",
     R"([{"name":"book_ride","arguments":{"pickup_location":"SFO"}}])"},
    {"email bob@example.com with the subject \"quarterly numbers, final\"",
     R"([{"name":"send_email","arguments":{"to":"bob@example.com","subject":"Quarterly Numbers, Final"}}])"},
    {"schedule a call with Ann next friday at 9, her number is +1 (415) 555-1234",
     R"([{"name":"create_event","arguments":{"title":"call with Ann","start_time":"2025-01-01T09:00","phone":"5551234"}}])"},
    {"convert it to pdf at 72 f", R"([{"name":"convert_file","arguments":{"mime_type":"PDF","temp_c":72}}])"},
};

struct Prepared {
  std::string tools_json;
  std::vector<tarvex::ToolSchema> schemas;
};

// The static local is built on the first call, and C++ makes that start-up thread-safe. The
// schemas are compiled from build_tool_set's output, not from kTools. context_for stores a pointer
// to these schemas, which is valid because the static lives until the program exits.
const Prepared& prepared() {
  static const Prepared p = [] {
    Prepared out;
    out.tools_json = tarvex::build_tool_set(kTools).tools_json;
    tarvex::compile_tool_schemas(out.schemas, out.tools_json);
    return out;
  }();
  return p;
}

// Each context gets its own copy of the tool JSON and the same fixed context line.
tarvex::GroundingContext context_for(const std::string& user) {
  tarvex::GroundingContext c;
  c.user_text = user;
  c.context_line = "date: 2025-03-12";
  c.tools_json = prepared().tools_json;
  c.tool_schemas = &prepared().schemas;
  return c;
}

// The contexts are built before the loop, so their setup is not timed. Only the user text is
// counted in the bytes, so the rate leaves out the calls and the tool JSON.
void BM_GroundRealistic(benchmark::State& state) {
  std::vector<tarvex::GroundingContext> contexts;
  std::int64_t bytes = 0;
  for (const Request& r : kRequests) {
    contexts.push_back(context_for(r.user));
    bytes += static_cast<std::int64_t>(contexts.back().user_text.size());
  }
  for (auto _ : state) {
    // contexts[i] matches kRequests[i] because both were filled in the same order.
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      std::uint8_t weak = 0;
      std::uint8_t strong = 0;
      benchmark::DoNotOptimize(tarvex::ground_arguments(kRequests[i].calls, contexts[i], &weak, &strong));
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// The requests are repeated, each followed by a space, until there are at least range(0) bytes.
// The last round can go past that size, and the bytes counter uses the real size.
void BM_GroundLongText(benchmark::State& state) {
  std::string user;
  while (user.size() < static_cast<std::size_t>(state.range(0))) {
    for (const Request& r : kRequests) {
      user += r.user;
      user += ' ';
    }
  }
  const tarvex::GroundingContext c = context_for(user);
  // The outer brackets of each call list are cut off and the rest joined with commas, giving one
  // array of seven calls, since the second request has two. This needs each calls string to start
  // with '[' and end with ']'.
  std::string calls = "[";
  for (const Request& r : kRequests) {
    // A size above 1 means a call already follows the '[' so a comma is needed first.
    if (calls.size() > 1) calls += ',';
    const std::string one = r.calls;
    calls += one.substr(1, one.size() - 2);
  }
  calls += "]";
  for (auto _ : state) {
    std::uint8_t weak = 0;
    std::uint8_t strong = 0;
    benchmark::DoNotOptimize(tarvex::ground_arguments(calls, c, &weak, &strong));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(user.size()));
}

}  // namespace

BENCHMARK(BM_GroundRealistic);
// 256 << 10 is 262,144 bytes and 1 << 20 is 1,048,576.
BENCHMARK(BM_GroundLongText)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
