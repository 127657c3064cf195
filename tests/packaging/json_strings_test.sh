#!/usr/bin/env bash
# The completions' JSON reader (completions/json_strings.awk) on replies of
# `ledrix notes` and `ledrix vaults`: every escape JSON allows is decoded
# exactly, and anything that is not such a reply gives nothing at all.
set -euo pipefail
awk_program=$1
failures=0
# check WANT JSON EXPECTED [PREFIX]: EXPECTED lists the strings, each
# followed by "|"; PREFIX is the typed text that want=paths filters by.
check() {
  local got
  got=$(printf '%s' "$2" | LEDRIX_PREFIX=${4:-} LC_ALL=C awk -v want="$1" -f "$awk_program" | tr '\0' '|')
  if [[ $got != "$3" ]]; then
    printf 'FAIL %s %q\n  expected: %q\n  got:      %q\n' "$1" "$2" "$3" "$got" >&2
    failures=$((failures + 1))
  fi
}

check strings '["a b.md","Daily/x.md"]' 'a b.md|Daily/x.md|'
check strings $' [\n "a" ,\t"b" ] \n' 'a|b|'
check strings '[]' ''
check strings '[""]' '|'
check strings '["q\"\"","back\\slash","\/","\\\""]' 'q""|back\slash|/|\"|'
check strings '["\b\f\n\r\t"]' $'\b\f\n\r\t|'
check strings '["\u00fc\u00FC","\u20ac","\ud83d\ude00","\u0041"]' 'üü|€|😀|A|'
check strings '["ü€😀"]' 'ü€😀|'
# Strings that cannot name a note are left out; the rest stay.
check strings '["x\u0000y","\ud800","\udc00x","\ud800\u0041","ok"]' 'ok|'
# Elements that are not strings are skipped.
check strings '["a",1,-2.5e3,true,false,null,{"b":"c"},["d"],"e"]' 'a|e|'
check ids '[{"id":"v-1","name":"x","path":"/p","mode":"folder"},{"name":"id","id":"w\"2","n":[{"id":"no"}]}]' 'v-1|w"2|'
check ids '[{"name":"only"},{"id":7},{"id":"ok"}]' 'ok|'
check ids '["id"]' ''
check tags '[{"tag":"a/b","count":2},{"count":1,"tag":"x"},{"id":"no"}]' 'a/b|x|'
# Paths: the names one level below the prefix's folder, from the listing of
# every note or from one level already; backslashes and non-ASCII bytes in the
# prefix are taken as they are.
notes='["D/a.md","D/sub/x.md","D/sub/y.md","Da.md","E/\u00fc/1.md","a\\b/c.md","top.md"]'
check paths "$notes" 'D/|Da.md|E/|a\b/|top.md|'
check paths "$notes" 'D/|Da.md|' D
check paths "$notes" 'D/a.md|D/sub/|' D/
check paths "$notes" 'D/sub/x.md|D/sub/y.md|' D/sub/
check paths "$notes" 'E/ü/|' 'E/ü'
check paths "$notes" 'a\b/|' 'a\'
check paths "$notes" '' 'x'
check paths '["D/","D/a.md","Da.md"]' 'D/|D/a.md|' 'D/'
# One a line: a string with a line feed is left out.
got=$(printf '%s' '["a\nb.md","c.md","d/e.md"]' | LEDRIX_PREFIX= LC_ALL=C awk -v want=paths -v lines=1 -f "$awk_program")
[[ $got == $'c.md\nd/' ]] || { printf 'FAIL lines=1\n  got: %q\n' "$got" >&2; failures=$((failures + 1)); }
# Not such a reply: nothing.
for bad in '' '"a"' '{"a":"b"}' '["a"' '["a",' '["a",]' '[,"a"]' '["a" "b"]' '["a"] x' '["a"]["b"]' \
  '["a\x"]' '["\u12"]' '["\u12g4"]' $'["a\tb"]' $'["a\nb"]' '["a",tru]' '["a",01]' '[{"id":}]' \
  '[{"id" "x"}]' '[{"id":"x",}]' '[{"id":"x"]' '["a\\"' 'ledrix: Ledrix is not running'; do
  check strings "$bad" ''
  check ids "$bad" ''
  check paths "$bad" ''
done

if ((failures > 0)); then
  echo "$failures checks failed" >&2
  exit 1
fi
echo "all JSON reader checks passed"
