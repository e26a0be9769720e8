#!/usr/bin/env bash
# Checks the manual pages.
#
#   check_pages.sh render <page> ...               each page renders without a warning from groff
#   check_pages.sh messages <source-dir> <page> ...  the DIAGNOSTICS of each program's page list
#                                                    every message its code can print, and no other
#
# groff exits with 0 even when it warns, so the render check reads its standard error.
#
# The message check takes the texts of the messages from the sources (check_messages.pl below
# says how) and reads the pages' roff: a message of a page is a term of the DIAGNOSTICS list or
# a line of a literal block there. In a page a message is written as a person reads it: where
# the code has a printf directive (%s, %u, %llu, %zu, %.1f, ...) the page has a placeholder, one
# word in capitals (FILE, REASON, N), which may be followed by the unit the code counts in
# (N bytes, MAPS maps failed: the singular and plural words of tilekit::counted).
set -euo pipefail

if ! command -v groff >/dev/null; then
  echo "Skipped: groff not found (Debian: apt-get install groff-base)"
  exit 0
fi

mode=${1:-}
shift || true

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
if ! command -v perl >/dev/null; then
  echo "Skipped: perl not found (Debian: apt-get install perl-base)"
  exit 0
fi
exec perl "$(dirname "$0")/check_messages.pl" "$@"
