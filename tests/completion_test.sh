#!/bin/bash
# The shell completions of completions/.
#
#   completion_test.sh bash <completions folder> <scratch>
#     loads each bash script into this bash (started --norc: no bash-completion package) and
#     completes words as bash would, comparing COMPREPLY;
#   completion_test.sh syntax <completions folder> <zsh or ""> <fish or "">
#     checks the zsh and fish scripts with zsh -n and fish -n; 77 (skipped) when neither shell
#     is installed.
set -u
mode=$1 completions=$2
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

case $mode in
bash)
  scratch=$3
  rm -rf "$scratch" && mkdir -p "$scratch/maps" "$scratch/out" "$scratch/my maps" || exit 1
  touch "$scratch/maps/00041.bmp" "$scratch/maps/00042" "$scratch/other.txt"
  cd "$scratch" || exit 1
  for program in tilebatch tilejoin tilejoin2; do
    # shellcheck source=/dev/null
    source "$completions/$program.bash" || fail "$program.bash does not load"
    [[ $(complete -p "$program" 2>/dev/null) == *"-F _$program $program" ]] || fail "$program.bash registers no completion"
  done
  declare -F _filedir >/dev/null && fail "_filedir is defined: the test does not run in a bare bash"

  # <expected replies, sorted, one space between> <command word> <words after it...>: the last
  # word is the one completed ("" for a new word).
  check() {
    local expected=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "_$1"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' ')
    [ "$got" = "$expected" ] || fail "$* => '$got', not '$expected'"
  }
  check "--recursive" tilebatch tilejoin --rec
  check "--files-from --force --format" tilebatch tilejoin2 -r --f
  check "tilejoin tilejoin2" tilebatch tilej
  check "summary" tilebatch su
  check "--help --version" tilebatch --
  check "bmp png" tilebatch tilejoin -f ""
  check "png" tilebatch tilejoin2 --format = p
  check "auto" tilebatch tilejoin2 -q --shard ""
  check "" tilebatch tilejoin -j ""
  check "maps my maps out" tilebatch tilejoin -o ""
  check "my maps" tilebatch tilejoin -o "my"
  check "maps my maps other.txt out" tilebatch tilejoin2 --report ""
  check "other.txt out" tilebatch tilejoin --files-from o
  check "maps/00041.bmp maps/00042" tilebatch tilejoin -r maps/
  check "--failed" tilebatch summary --fa
  check "other.txt" tilebatch summary ot
  check "gallery" tilebatch ga
  check "--gallery" tilebatch tilejoin2 --gal
  check "maps my maps out" tilebatch tilejoin --gallery ""
  check "other.txt" tilebatch gallery out ot
  check "maps my maps" tilejoin m
  check "auto" tilejoin maps/00041.bmp a
  check "maps/00041.bmp maps/00042" tilejoin maps/00041.bmp maps/000
  check "" tilejoin maps/00041.bmp auto ""
  check "auto" tilejoin2 a
  check "auto" tilejoin2 auto a
  check "maps/00041.bmp maps/00042" tilejoin2 auto auto maps/
  check "-cleanup" tilejoin2 auto auto maps/00042 -
  check "" tilejoin2 auto auto maps/00042 -cleanup ""
  ;;
syntax)
  zsh=$3 fish=$4
  if [ -z "$zsh" ] && [ -z "$fish" ]; then
    echo "neither zsh nor fish is installed: their scripts are not checked"
    exit 77
  fi
  for program in tilebatch tilejoin tilejoin2; do
    if [ -n "$zsh" ]; then
      "$zsh" -n "$completions/$program.zsh" || fail "zsh -n $program.zsh"
    fi
    if [ -n "$fish" ]; then
      "$fish" -n "$completions/$program.fish" || fail "fish -n $program.fish"
    fi
  done
  ;;
*)
  echo "usage: $0 bash|syntax ..." >&2
  exit 2
  ;;
esac
[ "$failures" = 0 ] || exit 1
echo "ok"
