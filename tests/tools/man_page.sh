#!/usr/bin/env bash
# The manual pages as `cmake --install` puts them: every page in man/ lands
# in share/man/man1 beside the programs in bin, each page formats without
# a warning, and tvpack's page names every command and option that
# `tvpack --help` and `tvpack COMMAND --help` name, and the exit codes.
#
# Usage: man_page.sh SOURCE_DIR BUILD_DIR TVPACK
set -u
source_dir=$1 build_dir=$2 tvpack=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/tvpack-man.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
[ -x "$work/prefix/bin/tvpack" ] || fail "no bin/tvpack installed"
for page in "$source_dir"/man/*.1; do
  installed=$work/prefix/share/man/man1/$(basename "$page")
  cmp -s "$page" "$installed" || fail "$(basename "$page") is not installed as share/man/man1/$(basename "$page")"
  if command -v groff >/dev/null; then
    warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff cannot format $(basename "$page")"
    [ -z "$warnings" ] || fail "groff warns of $(basename "$page"): $warnings"
  fi
done

# The page as a reader sees it, without hyphenation or adjustment, one
# word after another.
page=$source_dir/man/tvpack.1
if command -v groff >/dev/null; then
  text=$( { printf '.nh\n.na\n'; cat "$page"; } | groff -man -Tutf8 -P-cbou 2>/dev/null | tr -s ' \n' '  ')
else
  text=$(sed 's/\\-/-/g' "$page" | tr -s ' \n' '  ')
fi
help=$("$tvpack" --help)
for command in compress expand build inspect; do
  help+=$'\n'$("$tvpack" "$command" --help)
  grep -qF -- "tvpack $command" <<<"$text" || fail "tvpack.1 does not show 'tvpack $command'"
done
for option in $(grep -oE -- '(^|[ [,|])--?[a-z][a-z-]*' <<<"$help" | tr -d ' [,|' | sort -u); do
  grep -qF -- "$option" <<<"$text" || fail "tvpack.1 does not name $option, which --help names"
done
for section in "EXIT STATUS" "EXAMPLES" "FILES" "OPTIONS" "COMMANDS"; do
  grep -qF "$section" <<<"$text" || fail "tvpack.1 has no $section"
done
grep -qF "2 A wrong command line" <<<"$text" || fail "tvpack.1 does not give exit code 2"
[ "$failed" = 0 ] && echo "man pages: installed and in step with tvpack --help"
exit "$failed"
