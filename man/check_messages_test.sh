#!/usr/bin/env bash
# The message check fails where a page and the code part ways:
#   check_messages_test.sh <source-dir> <page.1> ...
# Runs check_pages.sh messages on copies of the pages and of the sources, each case with one
# change, and expects it to fail naming the message (or to pass, for a message added to both).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$1
shift
if ! command -v groff >/dev/null || ! command -v perl >/dev/null; then
  echo "Skipped: groff or perl not found (Debian: apt-get install groff-base perl-base)"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fresh() {  # copies of the sources and the pages, as given
  rm -rf "$work/src" "$work/pages"
  mkdir -p "$work/src" "$work/pages"
  for folder in tilekit tilejoin tilejoin2 tilebatch; do cp -R "$source_dir/$folder" "$work/src/"; done
  cp "$@" "$work/pages/"
}
# The roff of one DIAGNOSTICS entry, as scdoc writes it.
entry() { printf '\\fB%s\\fR\n.RS 4\nWhat it means.\n.P\n.RE\n' "$1"; }
add_entry() {  # <page> <message>: the entry right after the section's heading
  local text
  text=$(entry "$2")
  TEXT=$text perl -0pi -e 's/^(\.SH DIAGNOSTICS\n)/$1$ENV{TEXT}\n/m' "$1"
}

failures=0
expect() {  # <fails|passes> <what the output must hold> <case>
  local output status=0
  output=$(bash "$here/check_pages.sh" messages "$work/src" "$work"/pages/*.1 2>&1) || status=$?
  if [ "$1" = fails ] && { [ "$status" -eq 0 ] || [[ "$output" != *"$2"* ]]; }; then
    echo "FAIL: $3: expected a failure naming \"$2\"; status $status, output:"
    echo "$output"
    failures=$((failures + 1))
  elif [ "$1" = passes ] && [ "$status" -ne 0 ]; then
    echo "FAIL: $3: expected the check to pass; status $status, output:"
    echo "$output"
    failures=$((failures + 1))
  else
    echo "ok: $3"
  fi
}

fresh "$@"
expect passes "" "the pages as they are"

# A page without one of its messages.
fresh "$@"
perl -ni -e 'print unless /^\\fBtilebatch: Could not examine FILE \(REASON\)\\fR$/' "$work/pages/tilebatch.1"
expect fails "tilebatch: Could not examine %s (%s)    (tilebatch/jobs.cpp)" "a tilebatch message left out of tilebatch.1"
fresh "$@"
perl -ni -e 'print unless /^\\fBCould not read FILE \(REASON\)\\fR$/' "$work/pages/tilejoin2.1"
expect fails "Could not read %s (%s)    (tilekit/platform/input.cpp)" "a tilekit message left out of tilejoin2.1"

# A page with a message that the code does not print, or with another placeholder's words.
fresh "$@"
add_entry "$work/pages/tilejoin.1" "FILE: Could not frobnicate (REASON)"
expect fails "FILE: Could not frobnicate (REASON)" "a message no code prints, in tilejoin.1"
fresh "$@"
add_entry "$work/pages/tilebatch.1" "tilebatch: share K of N holds no map"
expect fails "tilebatch: share K of N holds no map" "a message that differs from the code's in its last word"
fresh "$@"
add_entry "$work/pages/tilejoin.1" "tilejoin2: Not enough memory"
expect fails "tilejoin2: Not enough memory" "another program's message in tilejoin.1"

# A printf template where a placeholder belongs.
fresh "$@"
perl -pi -e 's/^\\fBtilebatch: Could not examine FILE \(REASON\)\\fR$/\\fBtilebatch: Could not examine %s (%s)\\fR/' \
  "$work/pages/tilebatch.1"
expect fails "printf directives" "a template in tilebatch.1"

# A new message in the code: missing from the page, then listed there.
fresh "$@"
cat >"$work/src/tilebatch/frobnicate.cpp" <<'CPP'
void frobnicate(const std::string& path) {
  tilekit::print_message(tilekit::format_string("tilebatch: Could not frobnicate %s (%s)\n", path.c_str(),
                                                reason("frobnicated already").c_str()));
}
CPP
expect fails "tilebatch: Could not frobnicate %s (%s)    (tilebatch/frobnicate.cpp)" "a new message of tilebatch's code"
add_entry "$work/pages/tilebatch.1" "tilebatch: Could not frobnicate FILE (REASON)"
expect fails "frobnicated already" "a new message whose reason the page does not give"
perl -0pi -e 's/What it means\./REASON is *frobnicated already*./' "$work/pages/tilebatch.1"
expect passes "" "a new message in the code and in its page"

[ "$failures" -eq 0 ]
