# bash completion for tilejoin: the atlas, then its layer table or auto; the merge indices after
# them are numbers. It stands alone: plain bash, no helper of the bash-completion package.

_tilejoin() {
  local cur=${COMP_WORDS[COMP_CWORD]} IFS=$'\n'
  COMPREPLY=()
  case $COMP_CWORD in
    1) COMPREPLY=($(compgen -f -- "$cur")) ;;
    2) COMPREPLY=($(compgen -W 'auto' -- "$cur") $(compgen -f -- "$cur")) ;;
  esac
}

complete -o filenames -F _tilejoin tilejoin
