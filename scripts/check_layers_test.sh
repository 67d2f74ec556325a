#!/usr/bin/env bash
# Runs check_layers.sh on small made-up source trees: each case adds one file
# with one include to a tree of the real layout and states whether the check
# must pass or fail (and then name that file).
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check_layers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A tree with every layer, a public and a private header in each engine layer.
make_tree() {
    local t=$1
    mkdir -p "$t"/{mpool,btree,util,tool,admin,tests/support,fuzz,bench}
    touch "$t"/mpool/{mpool.h,mpool_int.h,file_ops.h} "$t"/btree/{btree.h,btree_int.h,page_edit.h}
    touch "$t"/util/dbop.h "$t"/tool/records.h "$t"/admin/verify.h "$t"/tests/support/helper.h
}

# expect FILE INCLUDE pass|fail; an INCLUDE in angle brackets is a standard header
failures=0
expect() {
    local file=$1 include=$2 want=$3 t
    t=$(mktemp -d "$work/tree.XXXXXX")
    make_tree "$t"
    [[ $include == "<"* ]] || include="\"$include\""
    printf '#include <cstdio>\n#include %s\n' "$include" >"$t/$file"
    local out rc=0
    out=$(bash "$check" "$t" 2>&1) || rc=$?
    if [ "$want" = pass ] && [ $rc -ne 0 ]; then
        echo "FAIL: $file including \"$include\" was refused: $out"
        failures=$((failures + 1))
    elif [ "$want" = fail ] && { [ $rc -ne 1 ] || [[ $out != "$file:2: "* ]]; }; then
        echo "FAIL: $file including \"$include\" gave status $rc and: $out"
        failures=$((failures + 1))
    fi
}

expect btree/x.cc btree/btree_int.h pass   # its own private header
expect btree/x.cc mpool/mpool.h pass       # a public header below
expect util/x.cc btree/btree.h pass
expect tool/x.cc util/dbop.h pass
expect tool/x.cc mpool/file_ops.h pass     # two layers down
expect admin/x.cc btree/btree.h pass
expect tests/x.cc btree/btree_int.h pass   # tests, fuzz and bench see everything
expect tests/x.cc mpool/mpool_int.h pass
expect fuzz/x.cc btree/page_edit.h pass
expect bench/x.cc tool/records.h pass

expect btree/x.cc util/dbop.h fail         # a layer above
expect mpool/x.cc btree/btree.h fail
expect util/x.h tool/records.h fail
expect tool/x.cc admin/verify.h fail       # a layer beside
expect admin/x.cc tool/records.h fail
expect btree/x.cc mpool/mpool_int.h fail   # private headers of a lower layer
expect util/x.cc btree/btree_int.h fail
expect tool/x.cc btree/page_edit.h fail
expect admin/x.cc mpool/mpool_int.h fail
expect btree/x.cc tests/support/helper.h fail  # test code in a layer
expect util/x.cc dbop.h fail               # not spelled from the root
expect tests/x.cc support/helper.h fail
expect admin/x.cc '<string>' fail          # containers whose growth throws
expect btree/x.h '<vector>' fail
expect util/x.cc '<functional>' fail
expect mpool/x.cc '<memory>' pass
expect tests/x.cc '<map>' pass

[ $failures -eq 0 ] || exit 1
echo "check_layers.sh: all cases as expected"
