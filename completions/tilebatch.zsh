#compdef tilebatch
# zsh completion for tilebatch: its subcommands, their options and the options' values.

local curcontext=$curcontext state line ret=1
local -a conversion
conversion=(
  '(-m --merge)'{-m,--merge}'[one merged picture of these layers per map]:layers (0,1,3): '
  '(-f --format)'{-f,--format}'[picture format]:format:(bmp png)'
  '(-o --output)'{-o,--output}'[write under this folder]:folder:_files -/'
  '(-j --jobs)'{-j,--jobs}'[maps converted at once]:number (1 to 256): '
  '(-r --recursive)'{-r,--recursive}'[take maps from the folders below too]'
  '--force[convert maps whose pictures are up to date too]'
  '(-n --dry-run)'{-n,--dry-run}'[print each job and write nothing]'
  '--shard[only share K of N of the jobs]:share (K/N or auto):(auto)'
  '--report[write a JSON line per map to this file (- for standard output)]:report:_files'
  '(-q --quiet)'{-q,--quiet}'[no progress and no summary]'
  '--files-from[take the jobs from this list (- for standard input)]:list:_files'
  '--gallery[thumbnails and HTML pages of the maps in this folder]:folder:_files -/'
  '(- *)'{-h,--help}'[print the help]'
  '*:map or folder:_files'
)

_arguments -C \
  '(- *)'{-h,--help}'[print the help]' \
  '(- *)--version[print the version]' \
  '1:subcommand:((tilejoin\:"atlases, each with its layer table" tilejoin2\:"grid maps, each with its two atlases" summary\:"one summary of the reports of a split" gallery\:"HTML pages of the maps of reports"))' \
  '*::argument:->argument' && ret=0

if [[ $state == argument ]]; then
  curcontext=${curcontext%:*:*}:tilebatch-$words[1]:
  case $words[1] in
    tilejoin | tilejoin2) _arguments $conversion && ret=0 ;;
    summary)
      _arguments \
        '--failed[print the failed and interrupted jobs as -n lines]' \
        '(- *)'{-h,--help}'[print the help]' \
        '*:report:_files' && ret=0
      ;;
    gallery)
      _arguments \
        '(- *)'{-h,--help}'[print the help]' \
        '1:folder:_files -/' \
        '*:report:_files' && ret=0
      ;;
  esac
fi
return ret
