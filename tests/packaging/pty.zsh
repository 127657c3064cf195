#!/usr/bin/env zsh
# pty.zsh SHELL SETUP KEYS...: starts SHELL (bash, zsh or fish) interactively
# in a pseudo-terminal and types the line SETUP, then each KEYS followed by a
# line feed. After SETUP and after each KEYS, a command prints the marker
# "END<n>" (n counts the KEYS from 1, SETUP is 0); everything the terminal
# showed is printed. Each line is typed only once the shell shows its prompt
# after the previous marker, so that it meets the line editor the way keys a
# person types do, whatever the load on the machine. Gives up when a marker
# or a prompt has not come after two minutes.
zmodload zsh/zpty zsh/zselect zsh/datetime || exit 1
local shell=$1 setup=$2
shift 2
# The prompt shows "<ready>" in each shell.
case $shell in
  (bash) zpty -b term "env TERM=dumb PS1='<ready>\$ ' bash --norc --noprofile -i" ;;
  (zsh) zpty -b term "env TERM=dumb PS1='<ready>%# ' zsh -f -i" ;;
  (fish) zpty -b term "env TERM=dumb fish --no-config -i -C 'function fish_prompt; printf \"<ready>> \"; end'" ;;
  (*) print -u2 "pty.zsh: unknown shell $shell"; exit 2 ;;
esac
local out= chunk
# await TEXT AFTER: reads what the terminal shows until TEXT shows after the
# last AFTER (or anywhere when AFTER is empty); false once the shell has
# ended, or after two minutes.
await() {
  local deadline=$(( EPOCHREALTIME + 120 ))
  while :; do
    if [[ -z $2 ]]; then [[ $out == *"$1"* ]] && return 0
    else [[ $out == *"$2"*"$1"* && ${out##*"$2"} == *"$1"* ]] && return 0; fi
    (( EPOCHREALTIME < deadline )) || return 1
    zpty -rt term chunk 2>/dev/null
    case $? in
      (0) out+=$chunk ;;
      (2) return 1 ;;
      (*) zselect -t 2 ;;
    esac
  done
}
# step N KEYS: types KEYS and the command that prints marker N once the
# shell shows its prompt (after marker N-1), and waits for marker N.
step() {
  if (( $1 == 0 )); then await '<ready>' ''; else await '<ready>' "END<$(( $1 - 1 ))>"; fi || return 1
  zpty -w -n term "$2"
  # The typed text shows "E%sD<%s>", the output "END<n>".
  zpty -w term $'\n'"printf 'E%sD<%s>\\n' N $1"
  await "END<$1>"
}
integer n=0
local ok=1
step 0 "$setup" || ok=0
for keys in "$@"; do
  (( ok )) || break
  (( n++ ))
  step $n "$keys" || ok=0
done
zpty -d term
print -r -- "${out//$'\r'/}"
(( ok ))
