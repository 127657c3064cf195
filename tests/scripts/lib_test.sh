#!/usr/bin/env bash
# scripts/lib.sh against stand-in servers: one that names its discovery file
# on standard output (a path with spaces, outside $HOME/.config), one that
# names none (the file below $HOME/.config is found), and one that exits
# before it is ready. Usage: lib_test.sh REPO
set -uo pipefail
repo=$1
# shellcheck source=scripts/lib.sh
. "$repo/scripts/lib.sh"
tmp=$(mktemp -d)
trap 'ledrix_stop_headless; rm -rf "$tmp"' EXIT
export HOME=$tmp/home
mkdir -p "$HOME"
failures=0
check() {  # check WHAT GOT WANTED
  if [[ $2 != "$3" ]]; then
    echo "FAIL: $1: got [$2], wanted [$3]" >&2
    failures=$((failures + 1))
  fi
}

# A stand-in that writes a discovery file at $1, says so on standard output
# when $2 is "announce", and then waits to be stopped.
cat >"$tmp/server" <<'SERVER'
#!/usr/bin/env bash
trap 'exit 0' TERM
mkdir -p "$(dirname "$1")"
echo '{}' >"$1"
echo "ledrix-headless: listening on 127.0.0.1:1 (vault x)"
[[ $2 == announce ]] && echo "ledrix-headless: discovery file $1"
while :; do sleep 0.05; done
SERVER
chmod +x "$tmp/server"

announced="$tmp/elsewhere/with space/cli.json"
# A decoy below $HOME/.config that the start-up line must win over.
mkdir -p "$HOME/.config/decoy" && echo '{}' >"$HOME/.config/decoy/cli.json"
ledrix_start_headless "$tmp/server" "$tmp/out" "$tmp/err" "$announced" announce
check "start with the line" "$?" 0
check "the announced file" "$LEDRIX_DISCOVERY" "$announced"
ledrix_stop_headless
check "stopped" "${LEDRIX_SERVER_PID:-}" ""
rm -rf "$HOME/.config"

ledrix_start_headless "$tmp/server" /dev/null "$tmp/err" "$HOME/.config/app/cli.json" quiet
check "start without the line" "$?" 0
check "the file below HOME" "$LEDRIX_DISCOVERY" "$HOME/.config/app/cli.json"
ledrix_stop_headless

printf '#!/usr/bin/env bash\necho "ledrix-headless: no vault" >&2\nexit 2\n' >"$tmp/failing"
chmod +x "$tmp/failing"
message=$(ledrix_start_headless "$tmp/failing" "$tmp/out" "$tmp/err" 2>&1)
check "a server that exits" "$?" 1
check "its message" "$message" "ledrix-headless exited: ledrix-headless: no vault"

exit $((failures > 0))
