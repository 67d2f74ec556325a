#!/usr/bin/env bash
# Installs a build into a scratch prefix and checks what lands there: both
# programs in bin/ (executable, the same version), both manual pages in
# share/man/man1/ with that version, each page rendered by man without a
# warning, and every command and option of a program's --help described in
# its page.
#
# Usage: install_test.sh CMAKE BUILD_DIR
# Exits 0 when all holds, 1 with one line per fault, 77 (skipped) when man is
# not on the machine after the file checks passed.
set -euo pipefail
cmake=$1
build=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

status=0
fail() {
    echo "$1" >&2
    status=1
}

programs=(zelkov zelkov-admin)
for p in "${programs[@]}"; do
    [ -f "$prefix/bin/$p" ] && [ -x "$prefix/bin/$p" ] || fail "bin/$p: not installed or not executable"
    [ -f "$prefix/share/man/man1/$p.1" ] || fail "share/man/man1/$p.1: not installed"
done
[ $status -eq 0 ] || exit 1

version=$("$prefix/bin/zelkov" --version)
[ "$version" = "$("$prefix/bin/zelkov-admin" --version)" ] ||
    fail "zelkov-admin --version differs from zelkov --version ($version)"
for p in "${programs[@]}"; do
    grep -q "^\.TH .* \"zelkov $version\"" "$prefix/share/man/man1/$p.1" ||
        fail "$p.1: the .TH line does not name version $version"
done

if ! command -v man >/dev/null 2>&1; then
    echo "SKIP: man is not installed (scripts/ensure-deps.sh test installs man-db and groff-base)"
    [ $status -eq 0 ] && exit 77
    exit 1
fi

export LC_ALL=C MANWIDTH=80
for p in "${programs[@]}"; do
    page="$prefix/share/man/man1/$p.1"
    warnings=$(man --warnings -l "$page" 2>&1 >/dev/null) || fail "$p.1: man -l failed"
    [ -z "$warnings" ] || fail "$p.1: man warns: $warnings"

    # The tags of the rendered page's OPTIONS and COMMANDS: lines indented
    # by 7 columns; a tag short enough shares its line with the text, which
    # then begins at column 15.
    tags=$(man -l "$page" 2>/dev/null | col -bx | awk '
        /^[^ ]/ { in_section = ($0 == "OPTIONS" || $0 == "COMMANDS"); next }
        in_section && /^       [^ ]/ {
            tag = substr($0, 8)
            if (length($0) > 14 && substr($0, 14, 1) == " " && substr($0, 15, 1) != " ")
                tag = substr($0, 8, 6)
            sub(/ +$/, "", tag)
            print tag
        }')
    # The tags of --help: its lines that are not indented, but the headings.
    while IFS= read -r tag; do
        grep -qxF -- "$tag" <<<"$tags" || fail "$p.1: describes no '$tag' of $p --help"
    done < <("$prefix/bin/$p" --help | grep -v '^ ' | grep -v -e '^Usage:' -e ':$')
done
exit $status
