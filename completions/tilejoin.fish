# fish completion for tilejoin: the atlas, then its layer table or auto, then merge indices.

complete -c tilejoin -f
complete -c tilejoin -n 'test (count (commandline -opc)) -eq 1' -F -d 'Atlas'
complete -c tilejoin -n 'test (count (commandline -opc)) -eq 2' -F -a auto -d 'Layer table'
