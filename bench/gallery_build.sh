#!/usr/bin/env bash
# Makes a build folder for compare.sh whose tilebatch converts with --gallery (each run's gallery
# in a new folder outside the case's, deleted after the run) and whose programs are otherwise
# those of BUILD, so that `bench/compare.sh BUILD OUT` shows what --gallery changes: the
# pictures, messages and exit statuses should stay, the report's up-to-date lines gain "kept".
#
#   bench/gallery_build.sh BUILD OUT
#       BUILD   a build folder holding tilejoin/tilejoin, tilejoin2/tilejoin2 and tilebatch/tilebatch
#       OUT     the folder to make (replaced if it exists)
set -euo pipefail
if [ $# -ne 2 ]; then
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
build=$(cd "$1" && pwd)
out=$2
for program in tilejoin/tilejoin tilejoin2/tilejoin2 tilebatch/tilebatch; do
  [ -x "$build/$program" ] || { echo "gallery_build.sh: no $build/$program" >&2; exit 1; }
done
rm -rf "$out"
mkdir -p "$out/tilebatch" "$out/galleries"
ln -s "$build/tilejoin" "$out/tilejoin"
ln -s "$build/tilejoin2" "$out/tilejoin2"
galleries=$(cd "$out/galleries" && pwd)
cat > "$out/tilebatch/tilebatch" <<SCRIPT
#!/usr/bin/env bash
case "\${1:-}" in
  tilejoin|tilejoin2)
    gallery=\$(mktemp -d "$galleries/g.XXXXXX")
    "$build/tilebatch/tilebatch" "\$1" --gallery "\$gallery" "\${@:2}"
    status=\$?
    rm -rf "\$gallery"
    exit \$status;;
  *) exec "$build/tilebatch/tilebatch" "\$@";;
esac
SCRIPT
chmod +x "$out/tilebatch/tilebatch"
