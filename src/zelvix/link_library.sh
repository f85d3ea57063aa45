#!/bin/sh
# Writes a shared library for links alone: the functions and data of a system library that
# the objects of an archive call, each with the version the system library gives it, under
# the system library's own name (SONAME). A link against it reads those few symbols rather
# than all of the system library's, and its output is what a link against the system library
# makes: the same needed library, the same versioned references. Nothing ever loads it.
#
#   link_library.sh NM READELF CC SYSTEM_LIBRARY ARCHIVE OUTPUT WORK_FOLDER
set -eu
nm=$1 readelf=$2 cc=$3 system=$4 archive=$5 out=$6 work=$7
rm -rf "$work"
mkdir -p "$work"

"$nm" -u "$archive" | awk '$1 == "U" { print $2 }' | sort -u > "$work/wanted"
soname=$("$readelf" -d "$system" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
if [ -z "$soname" ]; then
  echo "link_library.sh: $system names no SONAME" >&2
  exit 1
fi
# Each symbol the archive wants that the system library defines as the default version
# ("name@@VERSION"): name, version, type.
"$readelf" --dyn-syms -W "$system" | awk -v wanted="$work/wanted" '
  BEGIN { while ((getline s < wanted) > 0) want[s] = 1 }
  $7 != "UND" && index($8, "@@") { split($8, p, "@@"); if (p[1] in want) print p[1], p[2], $4 }' |
  sort > "$work/symbols"
if [ ! -s "$work/symbols" ]; then
  echo "link_library.sh: $archive calls nothing of $system" >&2
  exit 1
fi
# (a data symbol's size matters to no link that makes a shared object)
awk '$3 == "OBJECT" { printf "char %s[1];\n", $1; next }
     $3 == "TLS" { printf "__thread char %s[1];\n", $1; next }
     { printf "void %s(void) {}\n", $1 }' "$work/symbols" > "$work/symbols.c"
awk '{ names[$2] = names[$2] "    " $1 ";\n" }
     END { for (v in names) printf "%s {\n  global:\n%s};\n", v, names[v] }' "$work/symbols" > "$work/symbols.map"
"$cc" -shared -fPIC -nostdlib -x c "$work/symbols.c" -o "$out.tmp" -Wl,-soname,"$soname" \
  -Wl,--version-script,"$work/symbols.map"
mv "$out.tmp" "$out"
