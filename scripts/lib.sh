# shellcheck shell=bash
# Shell functions for scripts that run ledrix-headless in a throw-away HOME
# (scripts/demo, scripts/startup-order, bench/run). Source it; it sets no
# shell options of its own.

# ledrix_start_headless BIN OUT ERR [ARG...]
# Starts the server BIN with the ARGs in the background, its standard output
# to the file OUT and its standard error to ERR (the same file for both is
# fine), and waits up to 10 s for its discovery file. The server names that
# file on standard output ("ledrix-headless: discovery file PATH"); when OUT
# does not keep that line (/dev/null) or a server does not print it, the one
# file below $HOME/.config is taken, which must hold no other. OUT is
# emptied first. Sets
# LEDRIX_SERVER_PID and LEDRIX_DISCOVERY (the file's path). When the server
# exits first or is not ready in time, prints one line on standard error,
# leaves no server running and returns 1.
ledrix_start_headless() {
  local bin=$1 out=$2 err=$3 i file fallback=0
  shift 3
  # Emptied here, not only by the child's redirection, so that the first
  # look cannot read what an earlier server left in OUT.
  : >"$out"
  [[ -f $out ]] || fallback=1
  if [[ $out == "$err" ]]; then
    "$bin" "$@" >"$out" 2>&1 &
  else
    "$bin" "$@" >"$out" 2>"$err" &
  fi
  LEDRIX_SERVER_PID=$!
  LEDRIX_DISCOVERY=
  for ((i = 0; i < 200; i++)); do
    file=$(ledrix_announced_discovery "$out")
    # The file below $HOME/.config counts only once the line had its chance:
    # a poll after the "listening on" line, or after a second without it.
    if [[ -z $file && $fallback == 1 ]]; then
      file=$(ledrix_discovery_below_home)
    fi
    if [[ $fallback == 0 ]] && { ((i >= 20)) || grep -q '^ledrix-headless: listening on ' "$out"; }; then
      fallback=1
    fi
    if [[ -n $file && -f $file ]]; then
      # shellcheck disable=SC2034  # read by the scripts that source this file
      LEDRIX_DISCOVERY=$file
      return 0
    fi
    if ! kill -0 "$LEDRIX_SERVER_PID" 2>/dev/null; then
      echo "ledrix-headless exited: $(head -c 2000 "$err")" >&2
      LEDRIX_SERVER_PID=
      return 1
    fi
    sleep 0.05
  done
  echo "ledrix-headless wrote no discovery file within 10 s" >&2
  ledrix_stop_headless
  return 1
}

# ledrix_announced_discovery OUT: the path of the server's start-up line
# "ledrix-headless: discovery file PATH" in the file OUT (the rest of the
# line, which may hold spaces); nothing when OUT is no regular file or has
# no such line yet.
ledrix_announced_discovery() {
  local out=$1 line prefix='ledrix-headless: discovery file '
  [[ -f $out ]] || return 0
  while IFS= read -r line; do
    if [[ $line == "$prefix"?* ]]; then
      printf '%s\n' "${line#"$prefix"}"
      return 0
    fi
  done < <(head -n 20 "$out")
}

# ledrix_discovery_below_home: the discovery file below $HOME/.config, or
# nothing while there is none.
ledrix_discovery_below_home() {
  local file
  for file in "$HOME"/.config/*/cli.json; do
    if [[ -f $file ]]; then
      printf '%s\n' "$file"
      return 0
    fi
  done
}

# ledrix_stop_headless: stops the server started last and waits for it.
ledrix_stop_headless() {
  if [[ -n ${LEDRIX_SERVER_PID:-} ]]; then
    kill -TERM "$LEDRIX_SERVER_PID" 2>/dev/null || true
    wait "$LEDRIX_SERVER_PID" 2>/dev/null || true
    LEDRIX_SERVER_PID=
  fi
}

# ledrix_vault_id LEDRIX [PREFIX]
# The id of the first vault that `LEDRIX vaults` lists, or of the first whose
# id begins with PREFIX. Prints nothing and returns 1 when there is none.
ledrix_vault_id() {
  local ledrix=$1 prefix=${2:-} list id
  list=$("$ledrix" vaults) || return 1
  while read -r id; do
    id=${id#\"id\":\"}
    id=${id%\"}
    if [[ $id == "$prefix"* ]]; then
      printf '%s\n' "$id"
      return 0
    fi
  done < <(grep -oE '"id":"[^"]*"' <<<"$list")
  return 1
}
