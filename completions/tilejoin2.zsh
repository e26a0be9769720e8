#compdef tilejoin2
# zsh completion for tilejoin2: two atlases (each a file or auto), the grid map, then -cleanup
# (only as the fourth argument) or merge indices.

_arguments \
  '1:first atlas:_alternative "keywords:keyword:(auto)" "files:atlas:_files"' \
  '2:second atlas:_alternative "keywords:keyword:(auto)" "files:atlas:_files"' \
  '3:grid map:_files' \
  '4:-cleanup or merge index:(-cleanup)' \
  '*:merge index: '
