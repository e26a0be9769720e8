#!/bin/sh
# Checks cmake/wine-run's restarts with a stand-in for Wine: a run that ends with status 1 having
# printed nothing (a failed Wine start) is started again, a few times at most, each time saying
# so on standard error; any other run, whatever its status, is passed on once, output intact.
#   wine_run_test.sh <path of wine-run> <scratch directory>
set -u
wine_run=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
failures=0

# The stand-in: "wineboot" succeeds; a program run first fails to start (status 1, no output)
# as many times as the file fail_starts says, then prints what its arguments say and ends with
# the given status: fake <program> <status> <stdout text> <stderr text>.
cat >"$scratch/fake-wine" <<'FAKE'
#!/bin/sh
[ "$1" = wineboot ] && exit 0
dir=$(dirname "$0")
echo started >>"$dir/starts"
left=$(cat "$dir/fail_starts")
if [ "$left" -gt 0 ]; then
  echo $((left - 1)) >"$dir/fail_starts"
  exit 1
fi
printf '%s' "$3"
printf '%s' "$4" >&2
exit "$2"
FAKE
printf '#!/bin/sh\nexit 0\n' >"$scratch/fake-wineserver"
chmod +x "$scratch/fake-wine" "$scratch/fake-wineserver"

# check <name> <failed starts> <status> <stdout> <stderr> <expected status> <expected starts>
#       <expected restart messages>
check() {
  echo "$2" >"$scratch/fail_starts"
  rm -f "$scratch/starts"
  WINE="$scratch/fake-wine" WINESERVER="$scratch/fake-wineserver" \
    "$wine_run" "$scratch/prefix" program.exe "$3" "$4" "$5" >"$scratch/out" 2>"$scratch/err"
  status=$?
  starts=$(wc -l <"$scratch/starts")
  restarts=$(grep -c "^wine-run: Wine did not start program.exe (status 1, no output); starting it again, attempt [0-9] of 4$" "$scratch/err")
  other_err=$(grep -v "^wine-run: Wine did not start" "$scratch/err")
  if [ "$status" -ne "$6" ] || [ "$starts" -ne "$7" ] || [ "$restarts" -ne "$8" ] ||
     [ "$(cat "$scratch/out")" != "$4" ] || [ "$other_err" != "$5" ]; then
    echo "FAILED: $1: status $status (expected $6), $starts starts (expected $7), $restarts restart messages (expected $8)"
    echo "  stdout [$(cat "$scratch/out")], stderr [$(cat "$scratch/err")]"
    failures=$((failures + 1))
  else
    echo "ok: $1"
  fi
}

check "a clean run" 0 0 "pictures" "" 0 1 0
check "a refusal, status 255" 0 255 "" "refused" 255 1 0
check "status 255 and no output" 0 255 "" "" 255 1 0
check "status 1 after printing on stdout" 0 1 "1 test failed" "" 1 1 0
check "status 1 after printing on stderr" 0 1 "" "cannot run" 1 1 0
check "one failed start" 1 0 "pictures" "" 0 2 1
check "three failed starts" 3 255 "" "refused" 255 4 3
check "no start at all" 9 0 "" "" 1 4 3

# --terminal: the program runs on a pseudo-terminal, with its arguments as given (blanks and
# quotes too) and its status passed on.
if command -v script >/dev/null 2>&1; then
  cat >"$scratch/fake-terminal-wine" <<'FAKE'
#!/bin/sh
[ "$1" = wineboot ] && exit 0
shift
if [ -t 1 ]; then echo "on a terminal: [$1] [$2]"; else echo "not on a terminal"; fi
exit 3
FAKE
  chmod +x "$scratch/fake-terminal-wine"
  WINE="$scratch/fake-terminal-wine" WINESERVER="$scratch/fake-wineserver" \
    "$wine_run" "$scratch/prefix" --terminal program.exe "it's a" 'b"c' </dev/null >"$scratch/out" 2>"$scratch/err"
  status=$?
  shown=$(tr -d '\r' <"$scratch/out")
  if [ "$status" -ne 3 ] || [ "$shown" != "on a terminal: [it's a] [b\"c]" ]; then
    echo "FAILED: --terminal: status $status (expected 3), shown [$shown], stderr [$(cat "$scratch/err")]"
    failures=$((failures + 1))
  else
    echo "ok: --terminal"
  fi
else
  echo "skipped: --terminal (no script(1))"
fi
rm -rf "$scratch"
[ "$failures" -eq 0 ]
