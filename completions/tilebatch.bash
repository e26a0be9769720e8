# bash completion for tilebatch: its subcommands, their options and the options' values. It
# stands alone: plain bash (compgen, complete), no helper of the bash-completion package.

_tilebatch() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # "--format=png" reaches here as "--format", "=", "png".
  if [[ $cur == = ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 1]} cur=
  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  local IFS=$'\n' subcommand= i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      tilejoin | tilejoin2 | summary | gallery)
        subcommand=${COMP_WORDS[i]}
        break
        ;;
    esac
  done
  COMPREPLY=()
  case $subcommand in
    '')
      COMPREPLY=($(compgen -W $'tilejoin\ntilejoin2\nsummary\ngallery\n--help\n--version' -- "$cur"))
      ;;
    summary)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W $'--failed\n--help' -- "$cur"))
      else
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      ;;
    gallery)
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W $'--help' -- "$cur"))
      else
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      ;;
    *)
      case $prev in
        -f | --format) COMPREPLY=($(compgen -W $'bmp\npng' -- "$cur")) ;;
        --shard) COMPREPLY=($(compgen -W 'auto' -- "$cur")) ;;
        -o | --output | --gallery) COMPREPLY=($(compgen -d -- "$cur")) ;;
        --report | --files-from) COMPREPLY=($(compgen -f -- "$cur")) ;;
        -j | --jobs | -m | --merge) ;; # a number, a list of numbers
        *)
          if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W $'--merge\n--format\n--output\n--jobs\n--recursive\n--force\n--dry-run\n--shard\n--report\n--quiet\n--files-from\n--gallery\n--help\n-m\n-f\n-o\n-j\n-r\n-n\n-q\n-h' -- "$cur"))
          else
            COMPREPLY=($(compgen -f -- "$cur"))
          fi
          ;;
      esac
      ;;
  esac
}

complete -o filenames -F _tilebatch tilebatch
