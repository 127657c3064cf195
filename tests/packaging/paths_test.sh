#!/usr/bin/env bash
# GET /v1/paths of a real ledrix-headless on 127.0.0.1 in a temporary HOME,
# asked over a plain socket (every parameter as sent) and through
# `ledrix paths`: the names one level below the prefix's folder, in bytewise
# order, bounded by limit, and the refusals.
#
# Environment: LEDRIX_BINARY, LEDRIX_HEADLESS_BINARY.
set -euo pipefail
work=$(mktemp -d "${TMPDIR:-/tmp}/ledrix-paths.XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home
unset XDG_CONFIG_HOME
mkdir -p "$HOME" "$work/v/b/d" "$work/v/ü" "$work/v/empty"
for name in a.md b.md bz.md 'sp ace.md' b/c.md b/d/e.md ü/x.md notes.txt empty/notes.txt; do
  printf 'x\n' >"$work/v/$name"
done

"$LEDRIX_HEADLESS_BINARY" --vault "$work/v" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
discovery=
for _ in $(seq 100); do
  discovery=$(sed -n 's/^ledrix-headless: discovery file //p' "$work/server.out")
  [[ -n $discovery && -s $discovery ]] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; exit 1; }
  sleep 0.1
done
port=$(sed -n 's/.*"port" *: *\([0-9]*\).*/\1/p' "$discovery")
token=$(sed -n 's/.*"token" *: *"\([^"]*\)".*/\1/p' "$discovery")
id=$("$LEDRIX_BINARY" vaults | sed -n 's/^\[{"id":"\([^"]*\)".*/\1/p')
[[ -n $port && -n $token && -n $id ]] || { echo "no port, token or vault id" >&2; exit 1; }

# get QUERY: "STATUS BODY" of GET /v1/paths?QUERY.
get() {
  local reply
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /v1/paths?%s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\nConnection: close\r\n\r\n' \
    "$1" "$token" >&3
  reply=$(cat <&3)
  exec 3<&-
  printf '%s %s' "$(sed -n '1s/^HTTP\/1.1 \([0-9]*\).*/\1/p' <<<"$reply")" "${reply#*$'\r\n\r\n'}"
}

failures=0
expect() { # description expected actual
  if [[ $2 != "$3" ]]; then
    printf 'FAIL %s\n  expected: %s\n  got:      %s\n' "$1" "$2" "$3" >&2
    failures=$((failures + 1))
  fi
}

bad_limit='400 {"error":"query parameter \"limit\" must be a whole number from 1 to 10000"}'
cases=(
  # query                    expected status and body
  "vault=$id"                '200 ["a.md","b.md","b/","bz.md","sp ace.md","ü/"]'
  "vault=$id&prefix="        '200 ["a.md","b.md","b/","bz.md","sp ace.md","ü/"]'
  "vault=$id&prefix=b"       '200 ["b.md","b/","bz.md"]'
  "vault=$id&prefix=b/"      '200 ["b/c.md","b/d/"]'
  "vault=$id&prefix=b/d"     '200 ["b/d/"]'
  "vault=$id&prefix=b/d/e.m" '200 ["b/d/e.md"]'
  "vault=$id&prefix=sp+a"    '200 ["sp ace.md"]'
  "vault=$id&prefix=%C3%BC"  '200 ["ü/"]'
  "vault=$id&prefix=empty/"  '200 []'
  "vault=$id&prefix=x"       '200 []'
  "vault=$id&limit=2"        '200 ["a.md","b.md"]'
  "vault=$id&prefix=b&limit=2" '200 ["b.md","b/"]'
  "vault=$id&limit=10000"    '200 ["a.md","b.md","b/","bz.md","sp ace.md","ü/"]'
  "vault=$id&limit=0"        "$bad_limit"
  "vault=$id&limit=10001"    "$bad_limit"
  "vault=$id&limit=-1"       "$bad_limit"
  "vault=$id&limit=2x"       "$bad_limit"
  "vault=$id&limit="         "$bad_limit"
  "vault=$id&prefix=%FF"     '400 {"error":"query parameter \"prefix\" is not valid UTF-8"}'
  "vault=nope&prefix=b"      '404 {"error":"vault not found"}'
  "prefix=b"                 '400 {"error":"missing query parameter \"vault\""}'
)
for ((i = 0; i < ${#cases[@]}; i += 2)); do
  expect "GET /v1/paths?${cases[i]}" "${cases[i + 1]}" "$(get "${cases[i]}")"
done

# The subcommand: the prefix may be left out; a refusal is one line.
expect "ledrix paths <vault>" '["a.md","b.md","b/","bz.md","sp ace.md","ü/"]' "$("$LEDRIX_BINARY" paths "$id")"
expect "ledrix paths <vault> <prefix>" '["b/c.md","b/d/"]' "$("$LEDRIX_BINARY" paths "$id" b/)"
status=0
err=$("$LEDRIX_BINARY" paths nope 2>&1 >/dev/null) || status=$?
expect "ledrix paths of an unknown vault" '1 ledrix: 404 — {"error":"vault not found"}' "$status $err"

if ((failures > 0)); then
  echo "$failures paths checks failed" >&2
  exit 1
fi
echo "all paths checks passed"
