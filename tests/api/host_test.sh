#!/usr/bin/env bash
# Drives the example host on the demo checkpoint: a request, an embedding, a
# tool result, an embedding without text, a reset and a request without a
# final line feed; a very long line in a run of its own; then the failure
# exits and the command-line messages.
# Usage: host_test.sh GENERATOR HOST TOOLS_JSON [RUNNER...]
set -u
gen=$1 host=$2 tools=$3
shift 3
runner=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"${runner[@]}" "$gen" "$work/demo.zolt" || fail "generator"

{
  echo "turn on the kitchen lights"
  echo ":embed kitchen lights"
  echo '{"status": "ok"}'
  echo ":embed"
  echo ":embed   "
  echo ":reset"
  echo ""
  printf 'what is the weather in Paris'  # no final line feed
} >"$work/in"
"${runner[@]}" "$host" --model "$work/demo.zolt" --tools "$tools" --cache "$work/cache" --max-tokens 96 \
  <"$work/in" >"$work/out" 2>"$work/err" || { cat "$work/err"; fail "host exit status"; }

python3 - "$work/out" "$tools" <<'PY' || fail "host output"
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().split("\n")
if lines and lines[-1] == "":
    lines.pop()
tools = {t["function"]["name"]: t["function"]["parameters"] for t in json.load(open(sys.argv[2]))}
assert len(lines) == 7, f"expected 7 lines, got {len(lines)}"

def valid(schema, value):
    t = schema.get("type")
    if t == "object":
        if not isinstance(value, dict): return False
        props = schema.get("properties", {})
        if any(k not in value for k in schema.get("required", [])): return False
        return all(k in props and valid(props[k], v) for k, v in value.items())
    if t == "string" and not isinstance(value, str): return False
    if t == "integer" and (not isinstance(value, int) or isinstance(value, bool)): return False
    if "enum" in schema and value not in schema["enum"]: return False
    if "minimum" in schema and value < schema["minimum"]: return False
    if "maximum" in schema and value > schema["maximum"]: return False
    return True

def turn(line, what):
    r = json.loads(line)
    assert r["type"] in ("call", "respond"), what
    for key in ("function_calls", "suppressed_calls"):
        for c in r[key]:
            assert c["name"] in tools, f"{what}: unknown tool {c['name']}"
            assert valid(tools[c["name"]], c["arguments"]), f"{what}: arguments {c['arguments']}"
    return r

# The demo checkpoint is tilted so that a request gets a finished call list.
first = turn(lines[0], "request")
assert first["success"] and first["function_calls"], f"no call list: {lines[0]}"
emb = json.loads(lines[1])
assert isinstance(emb, list) and len(emb) == 32, "embedding"
assert abs(sum(x * x for x in emb) - 1.0) < 1e-3, "embedding length"
turn(lines[2], "tool result")
for line in lines[3:5]:
    assert json.loads(line) == {"type": "error", "error": "usage: :embed TEXT"}, line
assert json.loads(lines[5]) == {"type": "reset"}
turn(lines[6], "after reset")
print("host output:", lines[0])
PY

# A line far longer than any fixed buffer: one result line, nothing else.
head -c 65536 /dev/zero | tr '\0' 'a' >"$work/long"
echo >>"$work/long"
"${runner[@]}" "$host" --model "$work/demo.zolt" --tools "$tools" --max-tokens 4 <"$work/long" >"$work/out" 2>"$work/err" \
  || { cat "$work/err"; fail "host exit status on a long line"; }
[ "$(wc -l <"$work/out")" -eq 1 ] && head -c 9 "$work/out" | grep -q '^{"type":"' || fail "long line output"

# Failures: a missing file, a cut checkpoint, a bad option.
"${runner[@]}" "$host" --model "$work/missing.zolt" </dev/null 2>"$work/err" && fail "missing model accepted"
head -c 100 "$work/demo.zolt" >"$work/cut.zolt"
"${runner[@]}" "$host" --model "$work/cut.zolt" </dev/null 2>"$work/err" && fail "cut model accepted"
grep -q "failed to load .zolt model" "$work/err" || fail "message of a cut model"
# Tools that are not JSON are taken as text, with a notice.
printf '# Not JSON\n\nSome prose.\n' >"$work/prose"
"${runner[@]}" "$host" --model "$work/demo.zolt" --tools "$work/prose" </dev/null >/dev/null 2>"$work/err"
grep -q "^tarvex: tools text is not JSON" "$work/err" || { cat "$work/err"; fail "notice of a tools text that is not JSON"; }

# A bad argument is named, with status 2; --help prints the usage and exits 0.
bad_argument() {
  local want=$1; shift
  "${runner[@]}" "$host" "$@" </dev/null >/dev/null 2>"$work/err"
  local rc=$?
  [ $rc -eq 2 ] || fail "status $rc for: $*"
  head -n 1 "$work/err" | grep -qF "tarvex_host: $want" || { cat "$work/err"; fail "message for: $*"; }
  grep -q '^usage: tarvex_host' "$work/err" || fail "usage for: $*"
}
bad_argument "--max-tokens needs a whole number from 1 to 2147483647, not 'abc'" --model "$work/demo.zolt" --max-tokens abc
bad_argument "--max-tokens needs a whole number from 1 to 2147483647, not '0'" --model "$work/demo.zolt" --max-tokens 0
bad_argument "--out-size needs a whole number from 1 to 2147483647, not '-3'" --model "$work/demo.zolt" --out-size -3
bad_argument "unknown option --bogus" --model "$work/demo.zolt" --bogus
bad_argument "--tools needs a value" --model "$work/demo.zolt" --tools
bad_argument "--model FILE is required" --tools "$tools"
"${runner[@]}" "$host" --help >"$work/out" 2>"$work/err" || fail "--help status"
grep -q '^usage: tarvex_host' "$work/out" && [ ! -s "$work/err" ] || fail "--help output"
echo "host test passed"
