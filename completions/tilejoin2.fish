# fish completion for tilejoin2: two atlases (each a file or auto), the grid map, then -cleanup
# (only as the fourth argument) or merge indices.

complete -c tilejoin2 -f
complete -c tilejoin2 -n 'test (count (commandline -opc)) -le 2' -F -a auto -d 'Atlas'
complete -c tilejoin2 -n 'test (count (commandline -opc)) -eq 3' -F -d 'Grid map'
complete -c tilejoin2 -n 'test (count (commandline -opc)) -eq 4' -a -cleanup -d 'Delete the three inputs after a complete run'
