#!/usr/bin/env zsh
# pty.zsh SHELL SETUP KEYS...: starts SHELL (bash, zsh or fish) interactively
# in a pseudo-terminal and types the line SETUP, then each KEYS followed by a
# line feed. After each, a command prints the marker "END<n>" (n counts the
# KEYS from 1); everything the terminal showed is printed. Gives up after
# about a minute without the next marker (a loaded machine runs compinit slowly).
zmodload zsh/zpty || exit 1
local shell=$1 setup=$2
shift 2
case $shell in
  (bash) zpty -b term env TERM=dumb PS1='$ ' bash --norc --noprofile -i ;;
  (zsh) zpty -b term env TERM=dumb zsh -f -i ;;
  (fish) zpty -b term env TERM=dumb fish --no-config -i ;;
  (*) print -u2 "pty.zsh: unknown shell $shell"; exit 2 ;;
esac
zpty -w term "$setup"
local out= chunk
integer n=0 tries
for keys in "$@"; do
  (( n++ ))
  zpty -w -n term "$keys"
  # The typed text shows "E%sD<%s>", the output "END<n>".
  zpty -w term $'\n'"printf 'E%sD<%s>\\n' N $n"
  tries=0
  while [[ $out != *"END<$n>"* ]] && (( tries++ < 1200 )); do
    if zpty -rt term chunk 2>/dev/null; then out+=$chunk; else sleep 0.05; fi
  done
  [[ $out == *"END<$n>"* ]] || break
done
zpty -d term
print -r -- "${out//$'\r'/}"
[[ $out == *"END<$n>"* ]]
