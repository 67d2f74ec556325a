#!/usr/bin/env bash
# Checks how the sources include each other. Every quoted include names a file
# from the project root ("btree/btree.h"), and the layers include downward only:
#
#   tool/, admin/  ->  util/  ->  btree/  ->  mpool/
#
# A file of a layer may include its own layer's headers and the public headers
# of the layers below; never a header of a layer above or beside it, nor a
# private header of another layer, nor anything from tests/, fuzz/ or bench/.
# Those three may include anything. Nor do the layers include a standard
# header of containers or streams, whose growth throws when memory runs out
# and would end a program by std::terminate instead of its message. Prints one
# line per violation and exits 1.
#
# Usage: check_layers.sh [ROOT]   (ROOT defaults to this script's project)
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"

# Rank of each layer: a file includes from lower ranks (and its own layer).
declare -A rank=([mpool]=0 [btree]=1 [util]=2 [tool]=3 [admin]=3)
# Headers for their own layer alone, besides every *_int.h.
private_headers=" btree/page_edit.h "

is_private() {
    [[ $1 == *_int.h || $private_headers == *" $1 "* ]]
}

# Standard headers the layers leave alone.
throwing_headers=" string vector map set deque list unordered_map unordered_set sstream iostream fstream functional regex "

status=0
fail() {
    echo "$1: $2" >&2
    status=1
}

dirs=()
for d in "${!rank[@]}" tests fuzz bench; do
    [ -d "$d" ] && dirs+=("$d")
done
[ ${#dirs[@]} -gt 0 ] || { echo "no source directories under $(pwd)" >&2; exit 1; }

while IFS= read -r -d '' file; do
    layer=${file%%/*}
    while IFS=: read -r line header; do
        where="$file:$line"
        if [ ! -f "$header" ]; then
            fail "$where" "\"$header\" is not a path from the project root"
            continue
        fi
        [ -n "${rank[$layer]+set}" ] || continue  # tests/, fuzz/, bench/
        target=${header%%/*}
        [ "$target" = "$layer" ] && continue
        if [ -z "${rank[$target]+set}" ]; then
            fail "$where" "the $layer layer includes $header, which is not part of a layer"
        elif [ "${rank[$target]}" -ge "${rank[$layer]}" ]; then
            fail "$where" "the $layer layer includes $header of a layer above or beside it"
        elif is_private "$header"; then
            fail "$where" "the $layer layer includes $header, private to $target/"
        fi
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
        sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/')
    [ -n "${rank[$layer]+set}" ] || continue
    while IFS=: read -r line header; do
        if [[ $throwing_headers == *" $header "* ]]; then
            fail "$file:$line" "the $layer layer includes <$header>, whose allocations throw"
        fi
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' "$file" |
        sed 's/^\([0-9]*\):[^<]*<\([^>]*\)>.*/\1:\2/')
done < <(find "${dirs[@]}" -type f \( -name '*.h' -o -name '*.cc' -o -name '*.c' \) -print0 | sort -z)

exit $status
