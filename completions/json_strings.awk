# Prints strings out of the JSON reply of a ledrix command, each followed by
# a NUL byte, for the shell completions. want=strings: the string elements of
# a top-level array (`ledrix notes`); want=ids: the "id" member of each object
# in a top-level array (`ledrix vaults`); want=tags: the "tag" member of each
# (`ledrix tags`); want=paths: of the string elements
# of a top-level array (`ledrix paths` or `ledrix notes`), those that begin
# with LEDRIX_PREFIX (from the environment), each cut after the first "/" that
# follows the prefix, once each. With lines=1 each string is followed by a
# line feed instead, and strings holding one are left out. Run with LC_ALL=C, so that the input
# is taken as bytes and printf %c writes one byte. Input that is not such
# JSON prints nothing. A string with a NUL or a lone surrogate cannot name
# anything and is left out. No single quotes here: the shells embed this text
# in single quotes.
#
# Each record is the text up to the next quotation mark, so records alternate
# between the text outside strings and the text of a string; a quotation mark
# behind an odd number of backslashes is part of the string.
BEGIN {
  RS = "\""
  hex = "0123456789abcdef"
  control = "[" sprintf("%c", 1) "-" sprintf("%c", 31) "]"
  in_string = 0; joined = ""; pending = 0; depth = 0; stack = ""; seen_top = 0; bad = 0; count = 0
  prefix = ENVIRON["LEDRIX_PREFIX"]
}
bad { next }
in_string {
  joined = joined $0
  if (match(joined, /\\+$/) && RLENGTH % 2 == 1) { joined = joined "\""; next }
  if (depth == 0) { bad = 1; next }
  pending = 1; pending_text = joined; pending_depth = depth; pending_in = substr(stack, depth, 1)
  joined = ""; in_string = 0; next
}
{ outside($0); in_string = 1 }
END {
  # The input must end outside a string, after the closing bracket.
  if (bad || !in_string || depth != 0 || !seen_top || substr(top, 1, 1) != "[") exit
  for (i = 1; i <= count; i++) {
    if (!lines) printf "%s%c", found[i], 0
    else if (index(found[i], "\n") == 0) printf "%s\n", found[i]
  }
}

# The text between two strings: brackets, commas, colons, literals and
# white space, checked against the JSON grammar. st[d] is where the
# container at depth d stands: 0 before a key or element, 2 after the colon of a
# key, 1 after a value.
function outside(text,    c, i, j, n) {
  n = length(text)
  i = 1
  while (i <= n && index(" \t\r\n", substr(text, i, 1))) i++
  if (pending) {
    pending = 0
    if (substr(text, i, 1) == ":") {
      if (pending_in != "{" || st[depth] != 0) { bad = 1; return }
      key[depth] = pending_text; st[depth] = 2; i++
    } else {
      if (!begin_value()) return
      value(pending_text)
    }
  }
  for (; i <= n; i++) {
    c = substr(text, i, 1)
    if (index(" \t\r\n", c)) continue
    if (c == "[" || c == "{") {
      if (depth == 0) top = c
      if (!begin_value()) return
      stack = stack c; depth++; key[depth] = ""; st[depth] = 0; comma[depth] = 0
    } else if (c == "]" || c == "}") {
      if (depth == 0 || substr(stack, depth, 1) != (c == "]" ? "[" : "{") || st[depth] == 2 || (st[depth] == 0 && comma[depth])) {
        bad = 1; return
      }
      stack = substr(stack, 1, depth - 1); depth--
    } else if (c == ",") {
      if (depth == 0 || st[depth] != 1) { bad = 1; return }
      st[depth] = 0; comma[depth] = 1
    } else {
      for (j = i; j <= n && index("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.+-", substr(text, j, 1)); j++) {}
      if (j == i || substr(text, i, j - i) !~ /^(true|false|null|-?(0|[1-9][0-9]*)([.][0-9]+)?([eE][-+]?[0-9]+)?)$/) {
        bad = 1; return
      }
      if (!begin_value()) return
      i = j - 1
    }
  }
}

# Counts a value in the current container; 0 (and bad set) where none may stand.
function begin_value() {
  if (depth == 0) {
    if (seen_top) { bad = 1; return 0 }
    seen_top = 1; return 1
  }
  if (st[depth] != (substr(stack, depth, 1) == "[" ? 0 : 2)) { bad = 1; return 0 }
  st[depth] = 1; return 1
}

# A string value at pending_depth: kept when it is one the caller wants.
function value(raw,    s, rest, slash) {
  if ((want == "strings" || want == "paths") && pending_depth == 1 && pending_in == "[") {
  } else if (want ~ /^(ids|tags)$/ && pending_depth == 2 && pending_in == "{" && substr(stack, 1, 1) == "[" &&
             key[2] == (want == "ids" ? "id" : "tag")) {
  } else {
    if (raw ~ control) bad = 1
    return
  }
  s = decode(raw)
  if (skipped) return
  if (want == "paths") {
    if (substr(s, 1, length(prefix)) != prefix) return
    rest = substr(s, length(prefix) + 1)
    if ((slash = index(rest, "/")) > 0) s = prefix substr(rest, 1, slash)
    if (s in seen) return
    seen[s] = 1
  }
  found[++count] = s
}

# The text of a JSON string from its raw form. Sets skipped when it holds a
# NUL or a lone surrogate, and bad when it is not valid JSON.
function decode(raw,    out, p, c, code, low) {
  skipped = 0
  if (raw ~ control) { bad = 1; return "" }
  out = ""
  while ((p = index(raw, "\\")) > 0) {
    out = out substr(raw, 1, p - 1)
    c = substr(raw, p + 1, 1)
    raw = substr(raw, p + 2)
    if (c == "\"" || c == "\\" || c == "/") out = out c
    else if (c == "b") out = out sprintf("%c", 8)
    else if (c == "f") out = out sprintf("%c", 12)
    else if (c == "n") out = out "\n"
    else if (c == "r") out = out "\r"
    else if (c == "t") out = out "\t"
    else if (c == "u") {
      code = hex4(raw); raw = substr(raw, 5)
      if (code < 0) { bad = 1; return "" }
      if (code >= 55296 && code <= 56319 && substr(raw, 1, 2) == "\\u" && (low = hex4(substr(raw, 3))) >= 56320 && low <= 57343) {
        code = 65536 + (code - 55296) * 1024 + (low - 56320); raw = substr(raw, 7)
      } else if (code >= 55296 && code <= 57343) {
        skipped = 1
      }
      if (code == 0) skipped = 1
      out = out utf8(code)
    } else { bad = 1; return "" }
  }
  return out raw
}

# The number that four hexadecimal digits at the start of s stand for, or -1.
function hex4(s,    i, d, v) {
  if (length(s) < 4) return -1
  v = 0
  for (i = 1; i <= 4; i++) {
    d = index(hex, tolower(substr(s, i, 1)))
    if (d == 0) return -1
    v = v * 16 + d - 1
  }
  return v
}

function utf8(code) {
  if (code < 128) return sprintf("%c", code)
  if (code < 2048) return sprintf("%c%c", 192 + int(code / 64), 128 + code % 64)
  if (code < 65536) return sprintf("%c%c%c", 224 + int(code / 4096), 128 + int(code / 64) % 64, 128 + code % 64)
  return sprintf("%c%c%c%c", 240 + int(code / 262144), 128 + int(code / 4096) % 64, 128 + int(code / 64) % 64, 128 + code % 64)
}
