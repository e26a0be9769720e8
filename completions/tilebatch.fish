# fish completion for tilebatch: its subcommands, their options and the options' values.

set -l conversion '__fish_seen_subcommand_from tilejoin tilejoin2'
complete -c tilebatch -f
complete -c tilebatch -n __fish_use_subcommand -a tilejoin -d 'Atlases, each with its layer table'
complete -c tilebatch -n __fish_use_subcommand -a tilejoin2 -d 'Grid maps, each with its two atlases'
complete -c tilebatch -n __fish_use_subcommand -a summary -d 'One summary of the reports of a split'
complete -c tilebatch -n __fish_use_subcommand -a gallery -d 'HTML pages of the maps of reports'
complete -c tilebatch -n __fish_use_subcommand -l version -d 'Print the version'
complete -c tilebatch -s h -l help -d 'Print the help'

complete -c tilebatch -n $conversion -s m -l merge -x -d 'One merged picture of these layers per map (0,1,3)'
complete -c tilebatch -n $conversion -s f -l format -x -a 'bmp png' -d 'Picture format'
complete -c tilebatch -n $conversion -s o -l output -x -a '(__fish_complete_directories (commandline -ct))' -d 'Write under this folder'
complete -c tilebatch -n $conversion -s j -l jobs -x -d 'Maps converted at once (1 to 256)'
complete -c tilebatch -n $conversion -s r -l recursive -d 'Take maps from the folders below too'
complete -c tilebatch -n $conversion -l force -d 'Convert maps whose pictures are up to date too'
complete -c tilebatch -n $conversion -s n -l dry-run -d 'Print each job and write nothing'
complete -c tilebatch -n $conversion -l shard -x -a auto -d 'Only share K of N of the jobs (K/N or auto)'
complete -c tilebatch -n $conversion -l report -r -F -d 'A JSON line per map to this file (- for standard output)'
complete -c tilebatch -n $conversion -s q -l quiet -d 'No progress and no summary'
complete -c tilebatch -n $conversion -l files-from -r -F -d 'Take the jobs from this list (- for standard input)'
complete -c tilebatch -n $conversion -l gallery -x -a '(__fish_complete_directories (commandline -ct))' -d 'Thumbnails and HTML pages of the maps in this folder'
complete -c tilebatch -n $conversion -F -d 'Map or folder'

complete -c tilebatch -n '__fish_seen_subcommand_from summary' -l failed -d 'Print the failed and interrupted jobs as -n lines'
complete -c tilebatch -n '__fish_seen_subcommand_from summary' -F -d 'Report'
complete -c tilebatch -n '__fish_seen_subcommand_from gallery' -F -d 'Gallery folder, then reports'
