#!/usr/bin/env bash
# install_test.sh BUILD_DIR: `cmake --install` of that build into a temporary
# prefix puts everything where its users find it: the programs, man pages
# that man renders without warnings, completions that bash, zsh and fish load
# from the prefix, and a systemd user unit that systemd-analyze accepts and
# that, without its configuration file, fails naming the file to create.
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/ledrix-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
export HOME=$work/home XDG_RUNTIME_DIR=$work/run
unset XDG_CONFIG_HOME
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
"${CMAKE:-cmake}" --install "$build" --prefix "$prefix" >/dev/null

failures=0
fail() {
  echo "FAIL $*" >&2
  failures=$((failures + 1))
}

for f in bin/ledrix bin/ledrix-headless bin/ledrix-mcp; do [[ -x $prefix/$f ]] || fail "$f is not installed"; done
for f in share/man/man1/ledrix.1.gz share/man/man1/ledrix-headless.1.gz share/man/man1/ledrix-mcp.1.gz \
  share/bash-completion/completions/ledrix share/bash-completion/completions/ledrix-headless \
  share/zsh/vendor-completions/_ledrix share/fish/vendor_completions.d/ledrix.fish \
  share/fish/vendor_completions.d/ledrix-headless.fish lib/systemd/user/ledrix-headless.service \
  share/doc/ledrix/copyright share/doc/ledrix/changelog.gz share/doc/ledrix/examples/headless.conf; do
  [[ -f $prefix/$f ]] || fail "$f is not installed"
done

for page in ledrix ledrix-headless ledrix-mcp; do
  warnings=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/$page.1.gz" 2>&1 >"$work/$page.txt") ||
    fail "man $page failed"
  [[ -z $warnings ]] || fail "man $page warns: $warnings"
  grep -q "^NAME" "$work/$page.txt" || fail "man $page shows no NAME section"
done

# Each shell finds its completion below the prefix's share folder.
registered=$(XDG_DATA_DIRS=$prefix/share bash --norc --noprofile -c '
  source /usr/share/bash-completion/bash_completion
  for c in ledrix ledrix-headless; do _completion_loader "$c"; complete -p "$c"; done' 2>&1)
[[ $registered == $'complete -F _ledrix ledrix\ncomplete -F _ledrix_headless ledrix-headless' ]] ||
  fail "bash does not load the completions: $registered"
offered=$(zsh -fc 'fpath=($1 $fpath); autoload -Uz compinit; compinit -u -D; print -r -- $_comps[ledrix] $_comps[ledrix-headless]' \
  zsh "$prefix/share/zsh/vendor-completions" 2>&1)
[[ $offered == "_ledrix _ledrix" ]] || fail "zsh does not find _ledrix: $offered"
# fish loads a completion only for a command it finds, and only with its
# configuration (which sets the completion path).
offered=$(PATH=$prefix/bin:$PATH XDG_DATA_DIRS=$prefix/share fish -c 'complete -C"ledrix-headless --conf"; complete -C"ledrix edit-"' 2>&1 | cut -f1)
[[ $offered == $'--config\nedit-active' ]] || fail "fish does not load the completions: $offered"

unit=$prefix/lib/systemd/user/ledrix-headless.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $exec_start == "$prefix/bin/ledrix-headless --config %E/ledrix/headless.conf" ]] || fail "ExecStart=$exec_start"
verified=$(systemd-analyze --user verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify failed"
[[ -z $verified ]] || fail "systemd-analyze verify: $verified"
# The sandboxing keeps its exposure level at 2.0 or below (of 10).
security=$(systemd-analyze security --offline=yes --user --threshold=20 "$unit" 2>&1) ||
  fail "systemd-analyze security: $(tail -n 1 <<<"$security")"

# What the unit runs, with %E as the user manager fills it in, and no file.
config=$HOME/.config/ledrix/headless.conf
status=0
"$prefix/bin/ledrix-headless" --config "$config" >"$work/out" 2>"$work/err" || status=$?
[[ $status == 2 ]] || fail "without its file the unit's command exits with $status, not 2"
expected="ledrix-headless: $config does not exist: create it with a line \"vault = FOLDER\" for each folder to serve"
[[ $(cat "$work/err") == "$expected" && ! -s $work/out ]] || fail "without its file: $(cat "$work/err")"

if ((failures > 0)); then
  echo "$failures install checks failed" >&2
  exit 1
fi
echo "all install checks passed"
