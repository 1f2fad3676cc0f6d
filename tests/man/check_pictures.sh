#!/bin/sh
# check_pictures.sh PICTURES_DIR: the SVG copies kept in the tree, which
# the README and docs/ show, are what their text sources render to now (the
# build renders the installed ones from the same sources).
dir=$1
command -v mscgen >/dev/null && command -v dot >/dev/null ||
    { echo "SKIP: mscgen or dot missing (deps/install.sh deb)"; exit 77; }
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
mscgen -T svg -o "$scratch/session.svg" "$dir/session.msc" || exit 1
dot -Tsvg -o "$scratch/architecture.svg" "$dir/architecture.dot" || exit 1
status=0
for picture in session.svg architecture.svg; do
    if ! cmp -s "$scratch/$picture" "$dir/$picture"; then
        echo "FAIL: $dir/$picture is not what its source renders to; render it again:"
        echo "  mscgen -T svg -o docs/pictures/session.svg docs/pictures/session.msc"
        echo "  dot -Tsvg -o docs/pictures/architecture.svg docs/pictures/architecture.dot"
        status=1
    fi
done
[ $status -eq 0 ] && echo "the pictures in $dir match their sources"
exit $status
