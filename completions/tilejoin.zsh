#compdef tilejoin
# zsh completion for tilejoin: the atlas, then its layer table or auto, then merge indices.

_arguments \
  '1:atlas:_files' \
  '2:layer table:_alternative "keywords:keyword:(auto)" "files:layer table:_files"' \
  '*:merge index: '
