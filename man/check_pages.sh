#!/usr/bin/env bash
# Checks the manual pages.
#
#   check_pages.sh render <page> ...              each page renders without a warning from groff
#   check_pages.sh messages <README.md> <page> ...  the pages mention every message of the README's
#                                                   tables of messages, each in the pages of the
#                                                   programs that print it
#
# groff exits with 0 even when it warns, so the check reads its standard error. A message is
# looked for in the page as rendered (plain text, one long line per paragraph, runs of spaces
# squeezed), so fonts and line breaks of the page do not matter.
set -euo pipefail

if ! command -v groff >/dev/null; then
  echo "Skipped: groff not found (Debian: apt-get install groff-base)"
  exit 0
fi

mode=$1
shift

if [ "$mode" = render ]; then
  status=0
  for page in "$@"; do
    warnings=$(groff -ww -z -man "$page" 2>&1 >/dev/null) || { echo "$page: groff failed"; status=1; }
    if [ -n "$warnings" ]; then
      echo "$page: groff warns:"
      echo "$warnings"
      status=1
    fi
  done
  exit "$status"
fi

[ "$mode" = messages ] || { echo "usage: check_pages.sh render|messages ..." >&2; exit 2; }
readme=$1
shift

# The rendered text of each page, by program name (the page's file name up to ".1").
declare -A text
for page in "$@"; do
  program=$(basename "$page" .1)
  text[$program]=$(groff -man -Tascii -P-cbu -rLL=10000n "$page" 2>/dev/null | tr -s ' \n' '  ')
done

# The rows of every table that starts with the header "| Message | When |", each after the name of
# the program whose section ("## <program>") holds the table, or "-" outside such a section, and
# a tab.
rows=$(awk -v programs=" ${!text[*]} " '
  /^## / { section = index(programs, " " $2 " ") && NF == 2 ? $2 : "-" }
  /^\| Message \| When \|/ { table = 1; if (section == "") section = "-"; next }
  table && !/^\|/ { table = 0 }
  table && !/^\|---/ { print section "\t" $0 }' "$readme")
if [ -z "$rows" ]; then
  echo "$readme: no table of messages (the messages are listed in the pages only); nothing to compare"
  exit 0
fi
# The programs with a table of their own, whose pages list only that table's messages.
declare -A own_table
while IFS=$'\t' read -r owner _; do
  if [ "$owner" != - ]; then own_table[$owner]=1; fi
done <<<"$rows"

status=0
# Reports a text that the rendered page of the program lacks.
expect() {  # <program> <text>
  local wanted
  wanted=$(printf '%s' "$2" | tr -s ' ' ' ')
  if [[ "${text[$1]}" != *"$wanted"* ]]; then
    echo "$1.1 does not mention: $2"
    status=1
  fi
}

# Which pages must list a message: a message of a program's own table is that program's; of the
# other table, a message that starts with a program's name is that program's, the messages about
# one program's input format are that program's, and all others every program prints that has no
# table of its own.
pages_of() {  # <owner> <message>
  local program
  if [ "$1" != - ]; then echo "$1"; return; fi
  for program in "${!text[@]}"; do
    if [[ "$2" == "$program: "* ]]; then echo "$program"; return; fi
  done
  case $2 in
    "%s: Invalid layer table"*) echo tilejoin ;;
    "%s: Invalid grid map"* | "%s and %s: Atlases differ"* | "%s: Merge index"*) echo tilejoin2 ;;
    *)
      for program in "${!text[@]}"; do
        [ -n "${own_table[$program]:-}" ] || echo "$program"
      done
      ;;
  esac
}

while IFS=$'\t' read -r owner row; do
  # "| <messages> | <when> |": the messages in the first cell, their reasons in the second.
  messages_cell=${row#|}
  messages_cell=${messages_cell%%|*}
  when_cell=${row#|"$messages_cell"|}
  mapfile -t messages < <(grep -o '`[^`]*`' <<<"$messages_cell" | sed 's/^`//; s/`$//')
  mapfile -t reasons < <(grep -o '`[^`]*`' <<<"$when_cell" | sed 's/^`//; s/`$//')
  if [ "${#messages[@]}" -eq 0 ]; then
    echo "$readme: a row of the table of messages names no message: $row"
    status=1
    continue
  fi
  for message in "${messages[@]}"; do
    for program in $(pages_of "$owner" "$message"); do
      expect "$program" "$message"
    done
  done
  # Reasons and other texts of the second cell, but not the names of the programs (`tilejoin2`,
  # `tilejoin2 -cleanup`), belong to the pages of the row's first message.
  for reason in "${reasons[@]}"; do
    skip=false
    for program in "${!text[@]}"; do
      [[ "$reason" == "$program" || "$reason" == "$program "* ]] && skip=true
    done
    $skip && continue
    # A reason may belong to one program only (tilejoin2 names its atlas "<first> over <second>").
    found=false
    for program in $(pages_of "$owner" "${messages[0]}"); do
      [[ "${text[$program]}" == *"$(printf '%s' "$reason" | tr -s ' ' ' ')"* ]] && found=true
    done
    $found || { echo "no page of $(pages_of "$owner" "${messages[0]}" | xargs) mentions: $reason"; status=1; }
  done
done <<<"$rows"
exit "$status"
