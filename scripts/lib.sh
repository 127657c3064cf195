# shellcheck shell=bash
# Shell functions for scripts that run ledrix-headless in a throw-away HOME
# (scripts/demo, scripts/startup-order, bench/run). Source it; it sets no
# shell options of its own.

# ledrix_start_headless BIN OUT ERR [ARG...]
# Starts the server BIN with the ARGs in the background, its standard output
# to the file OUT and its standard error to ERR (the same file for both is
# fine), and waits up to 10 s for its discovery file below $HOME/.config,
# which must hold no other. Sets LEDRIX_SERVER_PID and LEDRIX_DISCOVERY (the
# file's path). When the server exits first or is not ready in time, prints
# one line on standard error, leaves no server running and returns 1.
ledrix_start_headless() {
  local bin=$1 out=$2 err=$3 i file
  shift 3
  if [[ $out == "$err" ]]; then
    "$bin" "$@" >"$out" 2>&1 &
  else
    "$bin" "$@" >"$out" 2>"$err" &
  fi
  LEDRIX_SERVER_PID=$!
  LEDRIX_DISCOVERY=
  for ((i = 0; i < 200; i++)); do
    for file in "$HOME"/.config/*/cli.json; do
      if [[ -f $file ]]; then
        # shellcheck disable=SC2034  # read by the scripts that source this file
        LEDRIX_DISCOVERY=$file
        return 0
      fi
    done
    if ! kill -0 "$LEDRIX_SERVER_PID" 2>/dev/null; then
      echo "ledrix-headless exited: $(cat "$err")" >&2
      LEDRIX_SERVER_PID=
      return 1
    fi
    sleep 0.05
  done
  echo "ledrix-headless wrote no discovery file within 10 s" >&2
  ledrix_stop_headless
  return 1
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
