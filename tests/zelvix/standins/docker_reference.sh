#!/bin/sh
# Stands in for `docker` where the image reference matters: it refuses a reference that the
# real tool refuses ("invalid reference format": two tags, an empty tag, upper-case names)
# and otherwise succeeds. Each call is appended to $STANDIN_DIR/calls as the plain stand-in
# does; "create" prints the container id c0ffee42.
dir=${STANDIN_DIR:?}
line=docker
for a in "$@"; do line="$line	$a"; done
printf '%s\n' "$line" >> "$dir/calls"

# The reference grammar: [domain[:port]/]path[:tag][@digest].
alnum='[a-z0-9]+'
component="$alnum(([._]|__|-+)$alnum)*"
label='([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])'
domain="$label(\.$label)*(:[0-9]+)?"
tag='[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}'
digest='[A-Za-z][A-Za-z0-9]*([-_+.][A-Za-z][A-Za-z0-9]*)*:[0-9a-fA-F]{32,}'
reference="^($domain/)?$component(/$component)*(:$tag)?(@$digest)?\$"

ref=
case "$1" in
  pull) ref=$2 ;;
  create) prev=; for a in "$@"; do [ "$a" = tail ] && [ -z "$ref" ] && ref=$prev; prev=$a; done ;;
esac
if [ -n "$ref" ] && ! printf '%s\n' "$ref" | grep -Eq "$reference"; then
  if [ "$1" = pull ]; then
    echo "invalid reference format" >&2
    exit 1
  fi
  echo "docker: invalid reference format." >&2
  echo "See 'docker $1 --help'." >&2
  exit 125
fi
[ "$1" = create ] && echo c0ffee42
exit 0
