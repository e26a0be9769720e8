# bash completion for tilejoin2: two atlases (each a file or auto), the grid map, then -cleanup;
# the merge indices are numbers. It stands alone: plain bash, no helper of the bash-completion
# package.

_tilejoin2() {
  local cur=${COMP_WORDS[COMP_CWORD]} IFS=$'\n'
  COMPREPLY=()
  case $COMP_CWORD in
    1 | 2) COMPREPLY=($(compgen -W 'auto' -- "$cur") $(compgen -f -- "$cur")) ;;
    3) COMPREPLY=($(compgen -f -- "$cur")) ;;
    # -cleanup counts only as the fourth argument.
    4) COMPREPLY=($(compgen -W '-cleanup' -- "$cur")) ;;
  esac
}

complete -o filenames -F _tilejoin2 tilejoin2
