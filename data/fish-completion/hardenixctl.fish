# fish completion for hardenixctl(1)

set -l commands status history enable disable get-label set-label seuser monitor

complete -c hardenixctl -f
complete -c hardenixctl -n "not __fish_seen_subcommand_from $commands" -a status -d 'Show the hardening state and its last switch'
complete -c hardenixctl -n "not __fish_seen_subcommand_from $commands" -a history -d 'List the switches recorded in the journal'
complete -c hardenixctl -n "not __fish_seen_subcommand_from $commands" -a enable -d 'Switch the hardening on'
complete -c hardenixctl -n "not __fish_seen_subcommand_from $commands" -a disable -d 'Switch the hardening off'
complete -c hardenixctl -n "not __fish_seen_subcommand_from $commands" -a get-label -d 'Show the mount-context labels of a device type'
complete -c hardenixctl -n "not __fish_seen_subcommand_from $commands" -a set-label -d 'Set a label of a device type'
complete -c hardenixctl -n "not __fish_seen_subcommand_from $commands" -a seuser -d 'Show the SELinux user and level of an account'
complete -c hardenixctl -n "not __fish_seen_subcommand_from $commands" -a monitor -d 'Print each Receipt of the daemon until interrupted'

complete -c hardenixctl -n "__fish_seen_subcommand_from get-label" -a '1 2' -d 'device type'
complete -c hardenixctl -n "__fish_seen_subcommand_from set-label" -a 'rootcontext defcontext 1 2'
complete -c hardenixctl -n "__fish_seen_subcommand_from seuser" -a '(__fish_complete_users)'

complete -c hardenixctl -s h -l help -d 'Show the help'
complete -c hardenixctl -l version -d 'Show the version'
complete -c hardenixctl -s q -l quiet -d 'Print no informational messages'
complete -c hardenixctl -l no-pager -d 'Accepted; the output is never paged'
complete -c hardenixctl -s d -l delete-admins -d "enable/disable: set the script's deleteadm flag"
complete -c hardenixctl -l no-ask-password -d 'Start no authentication agent on this terminal'
complete -c hardenixctl -l timeout -x -d 'Give up a call after SECONDS'
complete -c hardenixctl -l verbose -d 'Also show errors exactly as the daemon sent them'
complete -c hardenixctl -l json -x -a 'pretty short off' -d 'Generate JSON output'
complete -c hardenixctl -s D -l directory -x -a '(__fish_complete_directories)' -d 'Read the switch records from this journal directory'
complete -c hardenixctl -s H -l host -x -a '(__fish_print_hostnames)' -d 'Use the system bus of this host'
complete -c hardenixctl -s M -l machine -x -a '(machinectl list --no-legend 2>/dev/null | string replace -r " .*" "")' -d 'Use the system bus of this container'
