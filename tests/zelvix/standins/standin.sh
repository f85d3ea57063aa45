#!/bin/sh
# Stands in for an outside command (docker, virsh, VBoxManage) under the name it is
# installed as. Appends the name and its arguments to $STANDIN_DIR/calls (one call a
# line, fields separated by tabs), prints $STANDIN_DIR/<name>.<first argument>.out and
# .err when they exist, and exits with the number in <name>.<first argument>.exit (0
# when there is none).
name=$(basename "$0")
dir=${STANDIN_DIR:?}
line=$name
for a in "$@"; do line="$line	$a"; done
printf '%s\n' "$line" >> "$dir/calls"
key="$dir/$name.$1"
[ -f "$key.out" ] && cat "$key.out"
[ -f "$key.err" ] && cat "$key.err" >&2
[ -f "$key.exit" ] && exit "$(cat "$key.exit")"
exit 0
