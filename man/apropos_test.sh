#!/usr/bin/env bash
# apropos finds every page by the words "tile" and "bmp":
#   apropos_test.sh <page.1> ...
# The pages are indexed by mandb in a private manual tree (its own index.db, an empty
# configuration, so neither the system's manual path nor /var/cache/man is read or written),
# then apropos searches that tree alone. Exit status 77: man-db is not installed (a failure in
# CI, which installs it).
set -euo pipefail

if ! command -v mandb >/dev/null || ! command -v apropos >/dev/null; then
  if [ "${CI:-}" = true ]; then
    echo "mandb or apropos not found, and CI installs man-db"
    exit 1
  fi
  echo "Skipped: mandb or apropos not found (Debian: apt-get install man-db)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/man/man1"
cp "$@" "$work/man/man1/"
: >"$work/man.conf"
export LC_ALL=C MANOPT= MANPATH="$work/man"
unset MANSECT
mandb -C "$work/man.conf" -c -q "$work/man"

status=0
for word in tile bmp BMP; do
  found=$(apropos -C "$work/man.conf" "$word" 2>&1) || true
  for page in "$@"; do
    program=$(basename "$page" .1)
    if ! grep -q "^$program (1) " <<<"$found"; then
      echo "apropos $word does not find $program(1); it printed:"
      echo "$found"
      status=1
    fi
  done
done
[ "$status" -ne 0 ] || echo "apropos tile, bmp and BMP find: $(basename -a "$@" | tr '\n' ' ')"
exit "$status"
