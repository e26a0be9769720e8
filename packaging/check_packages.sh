#!/usr/bin/env bash
# Checks the install rules and the packages that CPack made in the package build.
#
#   check_packages.sh install <build dir> <examples> <demo dir> <scratch> <program> ...
#       installs the build into a staging directory (DESTDIR), checks the list of files and runs
#       the installed programs on the examples
#   check_packages.sh deb-contents <package.deb> <architecture> <LICENSE> <scratch> <program> ...
#       checks the fields and the files of the Debian package, its manual pages, copyright file
#       and changelog
#   check_packages.sh deb-lintian <package.deb>
#       runs lintian on the Debian package: any error (E:) or warning (W:) fails; without lintian
#       the check is skipped, except in CI (CI=true), where it fails
#   check_packages.sh deb-install <package.deb> <examples> <demo dir> <scratch> <program> ...
#       (as root) installs the package with dpkg, runs the programs from PATH on the examples,
#       finds the manual pages with man, and removes the package again, however the check ends
#   check_packages.sh zip <package.zip> <wine-run> <wine prefix> <examples> <demo dir> <scratch>
#                         <top folder> <program> ...
#       checks the files of the Windows ZIP and runs its programs under Wine on the examples
#
# Running on the examples means the demo's runs, whose pictures must equal the demo's own.
set -euo pipefail

fail() {
  echo "FAIL: $*"
  exit 1
}

# Compares two sorted lists of names, given as text, and fails with both where they differ.
expect_list() {  # <what> <expected> <actual>
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1 differ from the expected ones (< expected, > actual):"
    diff <(echo "$2") <(echo "$3") || true
    exit 1
  fi
}

# The demo's runs on fresh copies of the examples in <work dir>, with the programs run as
# "${tilejoin[@]}" and "${tilejoin2[@]}"; then the pictures must be the demo's, name for name
# and byte for byte. When "${tilebatch[@]}" is set, tilebatch makes the same pictures in
# <work dir>/batch, where the atlas and its layer table have numbered names (00041.bmp, 00042)
# for tilebatch to find them: its pictures are the demo's with 00041 for atlas.
run_examples() {  # <examples> <demo dir> <work dir>
  local examples=$1 demo=$2 work=$3 picture
  rm -rf "$work"
  mkdir -p "$work"
  cp "$examples"/atlas.bmp "$examples"/atlas.map "$examples"/00101.bmp "$examples"/00102.bmp \
     "$examples"/00103.dat "$work"/
  (
    cd "$work"
    "${tilejoin[@]}" atlas.bmp atlas.map
    "${tilejoin[@]}" atlas.bmp atlas.map 0 1 3
    "${tilejoin2[@]}" auto auto 00103.dat
    "${tilejoin2[@]}" 00101.bmp 00102.bmp 00103.dat 0 1 2
  ) || fail "a program failed on the examples in $work"
  local expected actual
  expected=$(cd "$demo" && ls -- *+*.bmp 2>/dev/null | sort) || true
  [ -n "$expected" ] || fail "no demo pictures in $demo (build the demo target first)"
  actual=$(cd "$work" && ls -- *+*.bmp 2>/dev/null | sort) || true
  expect_list "pictures in $work" "$expected" "$actual"
  while IFS= read -r picture; do
    cmp -- "$demo/$picture" "$work/$picture" || fail "$work/$picture differs from the demo's"
  done <<<"$expected"
  echo "$(wc -l <<<"$expected") pictures equal the demo's"
  [ "${#tilebatch[@]}" -gt 0 ] || return 0

  local batch=$work/batch
  mkdir "$batch"
  cp "$examples"/atlas.bmp "$batch"/00041.bmp
  cp "$examples"/atlas.map "$batch"/00042
  cp "$examples"/00101.bmp "$examples"/00102.bmp "$examples"/00103.dat "$batch"/
  (
    cd "$batch"
    # The maps by name: in a scan of this folder, which holds both programs' data, the layer
    # table 00042 would also be a grid map for tilejoin2 (its atlas 00041.bmp is there).
    "${tilebatch[@]}" tilejoin 00041.bmp
    "${tilebatch[@]}" tilejoin -m 0,1,3 00041.bmp
    "${tilebatch[@]}" tilejoin2 00103.dat
    "${tilebatch[@]}" tilejoin2 -m 0,1,2 00103.dat
  ) || fail "tilebatch failed on the examples in $batch"
  actual=$(cd "$batch" && ls -- *+*.bmp 2>/dev/null | sort) || true
  expect_list "tilebatch's pictures in $batch" "$(sed 's/^atlas+/00041+/' <<<"$expected" | sort)" "$actual"
  while IFS= read -r picture; do
    cmp -- "$demo/$picture" "$batch/${picture/#atlas+/00041+}" ||
      fail "$batch/${picture/#atlas+/00041+} differs from the demo's $picture"
  done <<<"$expected"
  echo "tilebatch: $(wc -l <<<"$expected") pictures equal the demo's"
}

# Whether <program> is among the programs that follow it.
has_program() {  # <program> <program> ...
  local wanted=$1 program
  shift
  for program in "$@"; do
    [ "$program" = "$wanted" ] && return 0
  done
  return 1
}

# The files that an install holds below its prefix, for the given programs.
expected_files() {  # <program> ...
  local program
  {
    for program in "$@"; do
      echo "bin/$program"
      echo "share/man/man1/$program.1"
      echo "share/bash-completion/completions/$program"
      echo "share/zsh/vendor-completions/_$program"
      echo "share/fish/vendor_completions.d/$program.fish"
    done
    echo share/doc/tilejoin/LICENSE
    echo share/doc/tilejoin/README.md
  } | sort
}

# The files of the Debian package, below /usr: the install's, with the manual pages gzipped, and
# the copyright file and the changelog in place of LICENSE.
expected_deb_files() {  # <program> ...
  {
    expected_files "$@" | sed -e 's|^\(share/man/man[1-9]/.*\.[1-9]\)$|\1.gz|' \
                              -e '\|^share/doc/tilejoin/LICENSE$|d'
    echo share/doc/tilejoin/changelog.gz
    echo share/doc/tilejoin/copyright
  } | sed 's|^|./usr/|' | sort
}

# Whether <file.gz> is what gzip -9n makes of its content: best compression, and neither the
# file's name nor its time in the header, so that every build makes the same bytes.
expect_gzip_9n() {  # <file.gz>
  cmp -s "$1" <(gzip -dc "$1" | gzip -9n) || fail "${1##*/} is not compressed with gzip -9n"
}

mode=$1
shift
case $mode in
install)
  build=$1 examples=$2 demo=$3 scratch=$4
  shift 4
  rm -rf "$scratch"
  DESTDIR="$scratch/stage" cmake --install "$build" --prefix /opt/tilejoin >/dev/null
  expect_list "installed files" "$(expected_files "$@")" \
              "$(cd "$scratch/stage/opt/tilejoin" && find . ! -type d | sed 's|^\./||' | sort)"
  for program in "$@"; do
    [ -x "$scratch/stage/opt/tilejoin/bin/$program" ] || fail "bin/$program is not executable"
  done
  tilejoin=("$scratch/stage/opt/tilejoin/bin/tilejoin")
  tilejoin2=("$scratch/stage/opt/tilejoin/bin/tilejoin2")
  tilebatch=()
  has_program tilebatch "$@" && tilebatch=("$scratch/stage/opt/tilejoin/bin/tilebatch")
  run_examples "$examples" "$demo" "$scratch/run"
  ;;

deb-contents)
  deb=$1 architecture=$2 license=$3 scratch=$4
  shift 4
  [ -f "$deb" ] || fail "no package $deb (run cpack first)"
  info=$(dpkg-deb --info "$deb")
  echo "$info"
  field() { dpkg-deb --field "$deb" "$1"; }
  [ "$(field Package)" = tilejoin ] || fail "Package: $(field Package)"
  [ "$(field Version)" = 1.0.0 ] || fail "Version: $(field Version)"
  [ "$(field Architecture)" = "$architecture" ] || fail "Architecture: $(field Architecture)"
  [ "$(field Maintainer)" = "The tilejoin authors <maintainers@tilejoin.invalid>" ] ||
    fail "Maintainer: $(field Maintainer)"
  [ "$(field Section)" = graphics ] || fail "Section: $(field Section)"
  # dpkg-shlibdeps finds the C library, which the programs link dynamically, and the package of
  # every other library a program needs (tilebatch: zlib).
  depends=$(field Depends)
  [[ "$depends" == *libc6* ]] || fail "Depends: $depends"
  rm -rf "$scratch"
  mkdir -p "$scratch"
  dpkg-deb -x "$deb" "$scratch/root"
  for program in "$@"; do
    binary=$scratch/root/usr/bin/$program
    [ -f "$binary" ] || fail "no ./usr/bin/$program in the package"
    libraries=$(ldd "$binary") || fail "ldd $binary"
    for soname in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
      # "<soname> => <path> (<address>)", or "<path> (<address>)" for the dynamic loader.
      path=$(awk -v soname="$soname" '$1 == soname && $2 == "=>" { print $3; exit }
                                      substr($1, length($1) - length(soname)) == "/" soname { print $1; exit }' \
             <<<"$libraries")
      [ -n "$path" ] || fail "$program needs $soname, which ldd does not find"
      # The package that holds the library, under its path or, on a merged /usr, its real path.
      package=$({ dpkg -S "$path" || dpkg -S "$(readlink -f "$path")" || dpkg -S "/usr$path"; } 2>/dev/null |
                head -n 1 | sed 's/[:,].*//') || true
      [ -n "$package" ] || fail "no installed package holds $path, which $program needs"
      [[ "$depends" =~ (^|,\ )"$package"(\ |,|$) ]] ||
        fail "Depends does not name $package, which holds $soname for $program: $depends"
      echo "$program needs $soname: $package is in Depends"
    done
  done
  # A synopsis and a long description of lines that fit a terminal of 80 columns.
  description=$(field Description)
  [ "$(wc -l <<<"$description")" -ge 3 ] || fail "no long description: $description"
  long_line=$(awk 'NR > 1 && length > 80' <<<"$description")
  [ -z "$long_line" ] || fail "description lines longer than 80 characters: $long_line"
  contents=$(dpkg-deb --contents "$deb")
  echo "$contents"
  expect_list "files of the package" "$(expected_deb_files "$@")" \
              "$(awk '$1 !~ /^d/ { print $NF }' <<<"$contents" | sort)"
  doc=$scratch/root/usr/share/doc/tilejoin
  for program in "$@"; do
    expect_gzip_9n "$scratch/root/usr/share/man/man1/$program.1.gz"
    gzip -dc "$scratch/root/usr/share/man/man1/$program.1.gz" | grep -q '^\.TH ' ||
      fail "$program.1.gz holds no manual page"
  done
  # The copyright file in the machine-readable form, its licence text that of LICENSE.
  head -n 1 "$doc/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright is not in the machine-readable form: $(head -n 1 "$doc/copyright")"
  grep -qx 'Files: \*' "$doc/copyright" || fail "copyright has no paragraph for all files"
  holder=$(sed -n 's/^Copyright (c) //p' "$license")
  grep -qx "Copyright: $holder" "$doc/copyright" || fail "copyright does not name $holder as in $license"
  licence_text=$(awk '/^License: / && previous == "" { on = 1; next }
                      on { sub(/^ /, ""); if ($0 == ".") $0 = ""; print }
                      { previous = $0 }' "$doc/copyright")
  [ "$licence_text" = "$(sed '1,/^Copyright/d' "$license" | sed '/./,$!d')" ] ||
    fail "the licence text of copyright is not that of $license"
  # The changelog of a native package, in the format of a Debian changelog, for this version.
  expect_gzip_9n "$doc/changelog.gz"
  gzip -dc "$doc/changelog.gz" >"$scratch/changelog"
  changelog_version=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version) ||
    fail "dpkg-parsechangelog cannot read the changelog"
  [ "$changelog_version" = "$(field Version)" ] ||
    fail "the changelog's latest version is $changelog_version, the package's $(field Version)"
  [ "$(dpkg-parsechangelog -l "$scratch/changelog" -S Source)" = tilejoin ] ||
    fail "the changelog is not tilejoin's"
  # Every file is owned by root, the programs are executable by all.
  awk '$2 != "root/root" { exit 1 }' <<<"$contents" || fail "files not owned by root/root"
  for program in "$@"; do
    grep -q "^-rwxr-xr-x .* ./usr/bin/$program\$" <<<"$contents" || fail "./usr/bin/$program is not mode 0755"
  done
  ;;

deb-install)
  deb=$1 examples=$2 demo=$3 scratch=$4
  shift 4
  if [ "$(id -u)" != 0 ]; then
    echo "Skipped: installing a package with dpkg needs root"
    exit 0
  fi
  [ -f "$deb" ] || fail "no package $deb (run cpack first)"
  # Never touch an installed copy that this check did not install.
  if dpkg-query -W -f='${Status}' tilejoin 2>/dev/null | grep -q installed; then
    fail "the package tilejoin is installed already; remove it first (dpkg -r tilejoin)"
  fi
  files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print substr($NF, 2) }')
  installed=false
  trap '$installed && dpkg -r tilejoin >/dev/null 2>&1' EXIT
  trap 'exit 1' INT TERM HUP
  installed=true
  dpkg -i "$deb" >/dev/null || fail "dpkg -i $deb"
  for program in "$@"; do
    [ "$(command -v "$program")" = "/usr/bin/$program" ] ||
      fail "$program on PATH is $(command -v "$program" || echo nothing), not /usr/bin/$program"
  done
  tilejoin=(tilejoin)
  tilejoin2=(tilejoin2)
  tilebatch=()
  has_program tilebatch "$@" && tilebatch=(tilebatch)
  run_examples "$examples" "$demo" "$scratch/run"
  for program in "$@"; do
    page=$(man -w "$program") || fail "man -w $program finds no page"
    [ "$page" = "/usr/share/man/man1/$program.1.gz" ] || fail "man -w $program gives $page"
  done
  dpkg -r tilejoin >/dev/null || fail "dpkg -r tilejoin"
  installed=false
  while IFS= read -r file; do
    [ ! -e "$file" ] || fail "$file is left after dpkg -r"
  done <<<"$files"
  echo "installed, run from PATH and removed: $(wc -l <<<"$files") files"
  ;;

deb-lintian)
  deb=$1
  [ -f "$deb" ] || fail "no package $deb (run cpack first)"
  if ! command -v lintian >/dev/null; then
    [ "${CI:-}" != true ] || fail "lintian is not installed (apt-get install lintian)"
    echo "Skipped: lintian is not installed (apt-get install lintian)"
    exit 0
  fi
  # Its exit status tells a lintian that could not check the package (1); the tags are read from
  # its output, whose other lines (such as the note about running as root) do not count.
  status=0
  output=$(lintian --tag-display-limit 0 "$deb" 2>&1) || status=$?
  echo "$output"
  [ "$status" != 1 ] || fail "lintian could not check $deb"
  tags=$(grep -E '^[EW]: ' <<<"$output") || true
  [ -z "$tags" ] || fail "lintian reports errors or warnings on $deb:"$'\n'"$tags"
  echo "lintian: no error and no warning"
  ;;

zip)
  zip=$1 wine_run=$2 prefix=$3 examples=$4 demo=$5 scratch=$6 top=$7
  shift 7
  [ -f "$zip" ] || fail "no package $zip (run cpack first)"
  rm -rf "$scratch"
  mkdir -p "$scratch"
  expected=$({ for program in "$@"; do echo "$top/$program.exe"; done
               echo "$top/LICENSE"; echo "$top/README.md"; } | sort)
  expect_list "files of the ZIP" "$expected" \
              "$(cmake -E tar tf "$zip" | grep -v '/$' | sort)"
  (cd "$scratch" && cmake -E tar xf "$zip")
  # One Wine session for the runs; end it however the check ends.
  trap '"$wine_run" "$prefix" --stop' EXIT
  trap 'exit 1' INT TERM HUP
  tilejoin=("$wine_run" "$prefix" "$scratch/$top/tilejoin.exe")
  tilejoin2=("$wine_run" "$prefix" "$scratch/$top/tilejoin2.exe")
  tilebatch=()
  has_program tilebatch "$@" && tilebatch=("$wine_run" "$prefix" "$scratch/$top/tilebatch.exe")
  run_examples "$examples" "$demo" "$scratch/run"
  ;;

*)
  echo "usage: check_packages.sh install|deb-contents|deb-lintian|deb-install|zip ..." >&2
  exit 2
  ;;
esac
