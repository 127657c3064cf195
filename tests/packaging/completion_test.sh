#!/usr/bin/env bash
# completion_test.sh SHELL LOCALE: the completion of ledrix in bash, zsh or
# fish, against a ledrix-headless on 127.0.0.1 in a temporary HOME, with no
# locale set (LOCALE "unset"), with LC_ALL=C ("C") or with LANG=C.UTF-8
# ("C.UTF-8"): the candidates and their quoting are the same in each. Candidate
# lists come from the shell's completion machinery (bash: the completion
# function with COMP_WORDS/COMP_CWORD; fish: complete -C; zsh: the matches
# compadd receives in an interactive zsh on a pty). Quoting is checked end to
# end: an interactive shell on a pty completes a note path with TAB, runs the
# line, and the word must reach the command as the exact path.
#
# Environment: LEDRIX_BINARY, LEDRIX_HEADLESS_BINARY, LEDRIX_COMPLETIONS (the
# folder of the generated completion files), LEDRIX_PTY (pty.zsh).
set -euo pipefail
shell=$1
unset LANG LANGUAGE LC_ALL LC_CTYPE LC_COLLATE LC_MESSAGES
case $2 in
  unset) ;;
  C) export LC_ALL=C ;;
  *) export LANG=$2 ;;
esac
# Each live look-up may take this long: on a loaded test machine ledrix can
# need more than the default 0.4 s just to start, and a look-up the server
# answers ends as soon as it has the answer. Only the checks of a server
# that never answers wait a limit out, and they set a short one of their own.
export LEDRIX_COMPLETION_TIMEOUT=30

work=$(mktemp -d "${TMPDIR:-/tmp}/ledrix-completion.XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill -CONT "$server_pid" 2>/dev/null || true
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
export HOME=$work/home
unset XDG_CONFIG_HOME
mkdir -p "$HOME" bin old logged vault/Daily "vault/sub dir" vault/Mini
ln -s "$LEDRIX_BINARY" bin/ledrix
export PATH=$work/bin:$PATH
# A ledrix that does not know `paths`, as an app without /v1/paths answers.
printf '#!/bin/sh\n[ "$1" = paths ] && exit 1\nexec "%s" "$@"\n' "$LEDRIX_BINARY" >old/ledrix
# A ledrix that notes in $work/calls each subcommand it runs and how the run
# ended: "exit N", or "cut off" when the completion's limit stopped it.
printf '#!/bin/sh\ntrap '\''echo "$1 cut off" >>"%s/calls"; exit 143'\'' TERM\n"%s" "$@"\nstatus=$?\necho "$1 exit $status" >>"%s/calls"\nexit $status\n' \
  "$work" "$LEDRIX_BINARY" "$work" >logged/ledrix
chmod +x old/ledrix logged/ledrix
names=('a b.md' "it's \"q\".md" 'sub dir/ü$x.md' 'back\slash.md' $'tab\there.md' 'c:d=e.md' 'Daily/one.md' 'Daily/two.md'
  'Mini/a.md' 'Mini/ü.md')
for name in "${names[@]}"; do printf 'x\n' >"vault/$name"; done

"$LEDRIX_HEADLESS_BINARY" --vault "$work/vault" >server.out 2>server.err &
server_pid=$!
# Ready once it says it serves (its discovery file is written by then).
for ((waited = 0; waited < 1200; waited++)); do
  grep -q '^ledrix-headless: discovery file ' server.out && break
  kill -0 "$server_pid" 2>/dev/null || { cat server.err >&2; exit 1; }
  sleep 0.05
done
ledrix ping >/dev/null || { echo "the server does not answer" >&2; cat server.err >&2; exit 1; }
id=$(ledrix vaults | sed -n 's/^\[{"id":"\([^"]*\)".*/\1/p')
[[ -n $id ]] || { echo "no vault id from ledrix vaults" >&2; exit 1; }

C=$LEDRIX_COMPLETIONS
# Each shell's interactive set-up: the completion loaded, and a function in
# place of ledrix that prints the words it gets (the completion itself runs
# the real ledrix with `command`). \101 is "A", so the typed text never
# looks like the output.
case $shell in
  bash)
    setup="source /usr/share/bash-completion/bash_completion; source $C/ledrix; ledrix() { printf '\\101RG[%s]\\n' \"\$@\"; }"
    ;;
  zsh)
    setup="fpath=($C \$fpath); autoload -Uz compinit; compinit -u -D; ledrix() { printf '\\101RG[%s]\\n' \"\$@\"; }"
    setup+="; compadd() { if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then builtin compadd \"\$@\"; return; fi;"
    setup+=" local -a hits; builtin compadd -A hits \"\$@\"; local h; for h in \$hits; do printf '\\103AND[%s]\\n' \$h; done; builtin compadd \"\$@\"; }"
    ;;
  fish)
    setup="source $C/ledrix.fish; function ledrix; printf '\\101RG[%s]\\n' \$argv; end"
    ;;
esac

# segment N: the part of pty.zsh's output for its Nth KEYS.
segment() { awk -v n="$1" 'index($0, "END<" n - 1 ">") { on = 1; next } index($0, "END<" n ">") { exit } on || n == 1' <<<"$pty_output"; }

# candidates WORD...: what completing the last word offers, one a line, sorted,
# a trailing / removed; the shell's standard error goes to $work/stderr. For
# zsh the lines of list_checks are typed into one shell (its compinit is
# slow): a first pass collects them in a file, a second reads the answers.
zsh_mode=single
candidates() {
  local -i n
  case $shell in
    bash)
      bash --norc --noprofile -c '
        source /usr/share/bash-completion/bash_completion
        source "$0/ledrix"
        [[ $(complete -p ledrix) == "complete -F _ledrix ledrix" ]] || echo "not registered: $(complete -p ledrix)" >&2
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        _ledrix ledrix "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        printf "%s\n" "${COMPREPLY[@]}"' "$C" "$@" 2>stderr
      ;;
    fish)
      fish --no-config -c 'source $argv[1]; complete -C$argv[2]' "$C/ledrix.fish" "$*" 2>stderr | cut -f1
      ;;
    zsh)
      case $zsh_mode in
        collect) printf '%s\t\n' "$*" >>zsh_lines; return ;;
        answer) echo >>zsh_count; n=$(wc -l <zsh_count) ;;
        single) pty_output=$(zsh "$LEDRIX_PTY" zsh "$setup" "$*"$'\t' 2>stderr) || true; n=1 ;;
      esac
      segment $n | grep -ao 'CAND\[[^]]*\]' | sed 's/^CAND\[//; s/\]$//'
      ;;
  esac | sed 's|/$||' | sort -u | grep -v '^$' || true
}

failures=0
expect() { # description expected actual
  if [[ $2 != "$3" ]]; then
    printf 'FAIL %s\n  expected: %q\n  got:      %q\n' "$1" "$2" "$3" >&2
    failures=$((failures + 1))
  fi
}
lines() { printf '%s\n' "$@" | sort; }

all_first=$(lines ping info vaults notes paths read outline search section lines links backlinks properties tags tagged \
  active tabs selection recent create update append edit-active replace patch move delete skill --help -h --version -V)
list_checks() {
  expect "subcommands" "$all_first" "$(candidates ledrix '')"
  expect "subcommands with s" "$(lines search section selection skill)" "$(candidates ledrix s)"
  expect "search flags" "$(lines --vault --case-sensitive --whole-word --regex --limit --offset --context)" \
    "$(candidates ledrix search x -)"
  expect "search flags not given yet" "$(lines --vault --case-sensitive --whole-word --offset --context)" \
    "$(candidates ledrix search --regex x --limit 5 --)"
  expect "search --vault" "$id" "$(candidates ledrix search --vault '')"
  expect "notes vault" "$id" "$(candidates ledrix notes '')"
  expect "notes after its vault" "" "$(candidates ledrix notes "$id" '')"
  expect "read note paths" "$(lines Daily/one.md Daily/two.md)" "$(candidates ledrix read "$id" Daily/)"
  expect "one level below the prefix" "Daily" "$(candidates ledrix read "$id" D)"
  expect "ASCII and non-ASCII names" "$(lines Mini/a.md Mini/ü.md)" "$(candidates ledrix read "$id" Mini/)"
  expect "paths vault" "$id" "$(candidates ledrix paths '')"
  expect "paths prefix" "$(lines Daily/one.md Daily/two.md)" "$(candidates ledrix paths "$id" Daily/)"
  expect "outline vault" "$id" "$(candidates ledrix outline '')"
  expect "create flags" "--force" "$(candidates ledrix create "$id" x -)"
  expect "edit-active" "$(lines --force --if-revision)" "$(candidates ledrix edit-active '')"
  expect "patch flags" "$(lines --prepend --replace --force --if-revision)" "$(candidates ledrix patch "$id" x h -)"
  expect "move target paths" "$(lines Daily/one.md Daily/two.md)" "$(candidates ledrix move "$id" a.md Daily/)"
  expect "tags --vault" "$id" "$(candidates ledrix tags --vault '')"
  expect "ping takes no flags" "" "$(candidates ledrix ping -)"
  expect "read takes no flags" "" "$(candidates ledrix read -)"
  expect "skill" "--install" "$(candidates ledrix skill '')"
  expect "skill --install directories" "$(lines bin home logged old vault)" "$(candidates ledrix skill --install '')"
}
if [[ $shell == zsh ]]; then
  zsh_mode=collect
  list_checks 2>/dev/null
  failures=0
  mapfile -t zsh_keys <zsh_lines
  pty_output=$(zsh "$LEDRIX_PTY" zsh "$setup" "${zsh_keys[@]}") || true
  : >zsh_count
  zsh_mode=answer
fi
list_checks
zsh_mode=single

# Where ledrix paths fails, the listing of every note is cut the same way.
expect "without paths: note paths" "$(lines Daily/one.md Daily/two.md)" "$(PATH=$work/old:$PATH candidates ledrix read "$id" Daily/)"
expect "without paths: one level" "Daily" "$(PATH=$work/old:$PATH candidates ledrix read "$id" D)"
if [[ $shell == fish ]]; then
  # fish would take the tab for the start of a description.
  expect "a name with a tab is left out" "" "$(candidates ledrix read "$id" tab)"
fi

# Note paths with special characters, completed with TAB (twice: once to
# the folder, once more into it) and run: the word the command gets is the
# path itself. From Mi, the folder Mini holds an ASCII and a non-ASCII name.
paths=('a' 'a b.md' "'a" 'a b.md' 'it' "it's \"q\".md" '"it' "it's \"q\".md" 'sub' 'sub dir/ü$x.md'
  "'sub" 'sub dir/ü$x.md' 'back' 'back\slash.md' 'c' 'c:d=e.md' 'Mi' 'Mini/' 'Mini/a' 'Mini/a.md')
if [[ $shell != fish ]]; then paths+=('tab' $'tab\there.md'); fi
# A word in the $'...' form that printf %q writes without a UTF-8 locale.
if [[ $shell == bash ]]; then paths+=("\$'Mini/\\303" 'Mini/ü.md'); fi
keys=()
for ((i = 0; i < ${#paths[@]}; i += 2)); do keys+=("ledrix read $id ${paths[i]}"$'\t\t'); done
pty_output=$(zsh "$LEDRIX_PTY" "$shell" "$setup" "${keys[@]}") || true
for ((i = 0; i < ${#paths[@]}; i += 2)); do
  got=$(segment $((i / 2 + 1)) | grep -ao 'ARG\[.*\]' | tr '\n' '|') || true
  expect "TAB after ${paths[i]}" "ARG[read]|ARG[$id]|ARG[${paths[i + 1]}]|" "$got"
done

# A server that accepts but never answers: each look-up is cut off at the
# completion's limit (two seconds here) instead of running to ledrix's own
# 15 s, and a paths look-up that got no answer is not asked again as notes.
kill -STOP "$server_pid"
: >calls
expect "stopped server" "" "$(LEDRIX_COMPLETION_TIMEOUT=2 PATH=$work/logged:$PATH candidates ledrix notes '')"
expect "stopped server: vaults cut off" "vaults cut off" "$(cat calls)"
: >calls
expect "stopped server: note paths" "" "$(LEDRIX_COMPLETION_TIMEOUT=2 PATH=$work/logged:$PATH candidates ledrix read "$id" '')"
expect "stopped server: one look-up, cut off" "paths cut off" "$(cat calls)"
kill -CONT "$server_pid"

# No server at all: nothing offered, nothing printed.
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=
expect "no server: vault ids" "" "$(candidates ledrix notes '')"
if [[ $shell != zsh ]]; then expect "no server: standard error" "" "$(cat stderr)"; fi
expect "no server: subcommands still complete" "$all_first" "$(candidates ledrix '')"

if ((failures > 0)); then
  echo "$failures completion checks failed ($shell)" >&2
  exit 1
fi
echo "all completion checks passed ($shell)"
