#!/usr/bin/env bash
# The comparison of two builds finds what differs, and only that: this build against itself
# (no difference), then against copies of it that differ in known ways, each a wrapper around
# this build's program:
#   1. tilejoin exits with 1 where it exits with 255; a tilejoin2 picture +000 has its last byte
#      changed; tilebatch -f bmp says FAILED for failed; tilebatch -f png pictures carry an extra
#      chunk (other bytes, the same pixels: no difference); each differing run is recorded,
#      and bench/explain_differences.py explains none of them, with all its sets of changes or one;
#   2. tilebatch -f png paints from atlases whose pixel bytes are one more (restored afterwards):
#      the pictures' pixels differ; tilebatch -f bmp fails unless the comparer holds off its
#      progress lines (TILEBATCH_PROGRESS_SECONDS=86400).
#
#   compare_test.sh <compare_builds> <build folder> <scratch folder> [cases]
#       24 cases by default, from seed 1: each alteration shows in 16 already.
set -euo pipefail
compare=$1
build=$(cd "$2" && pwd)
scratch=$3
cases=${4:-24}
rm -rf "$scratch"
mkdir -p "$scratch"

fail() {
  echo "compare_test: $*" >&2
  exit 1
}

# The count of differing runs of one program in a listing.
differing() {
  awk -v program="$1" '$1 == program && NF == 4 { print $3 }' "$2"
}

# A wrapper build: <folder>/<program>/<program> running this build's program with the body's
# changes; $real is the program, run as `run "$@"` under its own name.
wrap() {
  local folder=$1 program=$2 body=$3
  mkdir -p "$folder/$program"
  cat >"$folder/$program/$program" <<EOF
#!/usr/bin/env bash
real=$build/$program/$program
run() { (exec -a $program "\$real" "\$@"); }
$body
EOF
  chmod +x "$folder/$program/$program"
}

# This build against itself.
status=0
"$compare" "$build" "$build" --cases $cases --jobs 4 --scratch "$scratch/work" >"$scratch/same.txt" || status=$?
[ $status -eq 0 ] || { cat "$scratch/same.txt"; fail "the build against itself: exit status $status, not 0"; }
grep -q '^no differences$' "$scratch/same.txt" || { cat "$scratch/same.txt"; fail "the build against itself is not without differences"; }

# 1. Exit status, a picture's bytes, a message, and PNG bytes that are not pixels.
altered=$scratch/altered
wrap "$altered" tilejoin 'run "$@"; status=$?; [ $status -eq 255 ] && exit 1; exit $status'
wrap "$altered" tilejoin2 'run "$@"; status=$?
for picture in *+000.bmp; do
  [ -f "$picture" ] && printf "\x5a" | dd of="$picture" bs=1 seek=$(($(stat -c %s "$picture") - 1)) conv=notrunc status=none
done
exit $status'
wrap "$altered" tilebatch 'case " $* " in
  *" -f bmp "*)
    run "$@" 2>"$0.err.$$"; status=$?
    sed "s/failed/FAILED/g" "$0.err.$$" >&2; rm -f "$0.err.$$"; exit $status ;;
esac
run "$@"; status=$?
# A tEXt chunk after the header (the comparer reads no check sums).
find . -name "*.png" | while read -r picture; do
  { head -c 33 "$picture"; printf "\0\0\0\4tEXtnote\0\0\0\0"; tail -c +34 "$picture"; } >"$picture.new"
  mv "$picture.new" "$picture"
done
exit $status'
status=0
"$compare" "$build" "$altered" --cases $cases --jobs 4 --scratch "$scratch/work" --record "$scratch/altered.jsonl" \
  >"$scratch/altered.txt" || status=$?
[ $status -eq 1 ] || { cat "$scratch/altered.txt"; fail "altered build: exit status $status, not 1"; }
for program in tilejoin tilejoin2 tilebatch-bmp; do
  n=$(differing $program "$scratch/altered.txt")
  [ -n "$n" ] && [ "$n" -gt 0 ] || { cat "$scratch/altered.txt"; fail "altered build: no difference counted for $program"; }
done
[ "$(differing tilebatch-png "$scratch/altered.txt")" = 0 ] ||
  { cat "$scratch/altered.txt"; fail "altered build: PNG pictures of the same pixels counted as differing"; }
for kind in 'tilejoin: exit status exit 255 -> exit 1' 'tilejoin2: file #+#.bmp contents' \
            'tilebatch-bmp: stderr "tilebatch: # map converted, # up to date, # failed;'; do
  grep -qF "$kind" "$scratch/altered.txt" || { cat "$scratch/altered.txt"; fail "altered build: no kind '$kind'"; }
done
grep -q '^re-run one case K, keeping its folders: ' "$scratch/altered.txt" || fail "altered build: no re-run line"
# The record holds each differing run, and none of these alterations is a change that
# explain_differences.py knows: all are left unexplained, the altered word shown in full.
records=$(wc -l <"$scratch/altered.jsonl")
[ "$records" -gt 0 ] || fail "altered build: nothing recorded"
grep -q '"program":"tilebatch-bmp".*FAILED' "$scratch/altered.jsonl" || fail "altered build: the altered message is not recorded"
if command -v python3 >/dev/null; then
  for changes in "" "--changes split-reports"; do
    status=0
    # shellcheck disable=SC2086
    python3 "$(dirname "$0")/explain_differences.py" "$scratch/altered.jsonl" $changes --show all >"$scratch/explained.txt" ||
      status=$?
    [ $status -eq 1 ] || { cat "$scratch/explained.txt"; fail "explain_differences $changes: exit status $status, not 1"; }
    grep -q "^$records differing runs recorded, 0 explained, $records unexplained\$" "$scratch/explained.txt" ||
      { cat "$scratch/explained.txt"; fail "explain_differences $changes: not all $records runs unexplained"; }
    grep -q '^  new: .*FAILED' "$scratch/explained.txt" ||
      { cat "$scratch/explained.txt"; fail "explain_differences $changes: the altered message is not shown"; }
  done
  status=0
  python3 "$(dirname "$0")/explain_differences.py" "$scratch/altered.jsonl" --changes split-reports,none \
    >"$scratch/explained.txt" 2>&1 || status=$?
  [ $status -eq 2 ] && grep -q '^  batch-safety ' "$scratch/explained.txt" ||
    { cat "$scratch/explained.txt"; fail "explain_differences: an unknown set of changes is not refused with the list"; }
else
  echo "compare_test: no python3, bench/explain_differences.py not tried"
fi

# 2. PNG pixels.
inverted=$scratch/inverted
wrap "$inverted" tilejoin 'run "$@"'
wrap "$inverted" tilejoin2 'run "$@"'
wrap "$inverted" tilebatch '[ "${TILEBATCH_PROGRESS_SECONDS-}" = 86400 ] || exit 99
case " $* " in
  *" -f png "*) ;;
  *) run "$@"; exit ;;
esac
for atlas in maps/*.bmp; do
  [ -f "$atlas" ] || continue
  cp -p "$atlas" "$atlas.kept"
  { head -c 54 "$atlas.kept"; tail -c +55 "$atlas.kept" | LC_ALL=C tr "\000-\376" "\001-\377"; } >"$atlas"
done
run "$@"; status=$?
for atlas in maps/*.bmp.kept; do
  [ -f "$atlas" ] && mv "$atlas" "${atlas%.kept}"
done
exit $status'
status=0
"$compare" "$build" "$inverted" --cases $cases --jobs 4 --scratch "$scratch/work" >"$scratch/inverted.txt" || status=$?
[ $status -eq 1 ] || { cat "$scratch/inverted.txt"; fail "inverted atlases: exit status $status, not 1"; }
for program in tilejoin tilejoin2 tilebatch-bmp; do
  [ "$(differing $program "$scratch/inverted.txt")" = 0 ] ||
    { cat "$scratch/inverted.txt"; fail "inverted atlases: differences counted for $program"; }
done
n=$(differing tilebatch-png "$scratch/inverted.txt")
[ -n "$n" ] && [ "$n" -gt 0 ] || { cat "$scratch/inverted.txt"; fail "inverted atlases: no difference counted for tilebatch-png"; }
grep -q 'pixels differ from byte' "$scratch/inverted.txt" ||
  { cat "$scratch/inverted.txt"; fail "inverted atlases: no PNG pixels shown as differing"; }
rm -rf "$scratch"
echo "compare_test: the same build agrees, the altered ones differ where they were altered"
