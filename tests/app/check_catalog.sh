#!/bin/sh
# Every text the application passes through the catalog has a Japanese
# translation, and the catalog passes msgfmt's checks.
set -eu
src="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
xgettext --from-code=UTF-8 -C -k_ -kwxTRANSLATE -kwxGetTranslation \
    -o "$work/photoalbum.pot" "$src"/app/*.cpp
msgfmt -c -o "$work/check.mo" "$src/po/jp.po"
msgcmp "$src/po/jp.po" "$work/photoalbum.pot"
# No entry may be left untranslated or fuzzy.
msgattrib --untranslated --no-obsolete "$src/po/jp.po" > "$work/untranslated.po"
msgattrib --only-fuzzy --no-obsolete "$src/po/jp.po" > "$work/fuzzy.po"
test ! -s "$work/untranslated.po" || { echo "untranslated:"; cat "$work/untranslated.po"; exit 1; }
test ! -s "$work/fuzzy.po" || { echo "fuzzy:"; cat "$work/fuzzy.po"; exit 1; }
