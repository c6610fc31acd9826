#!/usr/bin/env bash
# Fetches more real pairs of consecutive releases (old, new) of Windows modules from the
# npm registry, for delta_bench.py: small x86 and x64 DLLs, where a delta's fixed costs
# weigh the most. Usage:
#   bench/delta/fetch-module-pairs.sh DIR
# Leaves DIR/NAME.old and DIR/NAME.new for each pair, each checked against the SHA-256
# below (a file that does not match is removed and the script fails). Needs npm.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# name  package  version  file inside the package  sha256, old then new
pairs=(
  "parcel-watcher-x86 @parcel/watcher-win32-ia32 2.5.1 2.5.4 package/watcher.node
   d7d7a91be71795c0c56a56b5863a9e3fb14a481be1c614cdd8f2d537c75b1ebd
   9f2bf4ab877d555f47093267f7cc5e421a2dd80a184581393e004113df203e66"
  "rollup-x86 @rollup/rollup-win32-ia32-msvc 4.69.3 4.70.0 package/rollup.win32-ia32-msvc.node
   37adae4f29fa69bc7fd5958457f66f451596e280f45f6016d8f46fc6bcf763cb
   f8405f9a6686ee0c9c03e284ab6dde47ecdce342a14763f2241560711e5a9df9"
  "xxhash-x86 @node-rs/xxhash-win32-ia32-msvc 1.7.7 1.7.8 package/xxhash.win32-ia32-msvc.node
   3985943cd20e5d8ebecafa3155bb72068d2b1a456f1a0f152ed7ab3306973fc3
   6e8a31eba08ee0ca57a12d553fd5eb593b12866bbbea7497aca38ae16eefc610"
  "msgpackr-x64 @msgpackr-extract/msgpackr-extract-win32-x64 3.0.4 3.0.6 package/node.napi.node
   6958541c624784dfcebfc4f3c360c57f71cfeedd0530c2393845061729081a08
   8d772e12c1eb87b3b0be45c5250a3cbd357e53c934fb8c2b58c8fd856a393b8e"
)
status=0
for p in "${pairs[@]}"; do
  read -r name pkg old new file oldsum newsum <<<"$(echo $p)"
  for side in old new; do
    v=$old sum=$oldsum
    [ "$side" = new ] && v=$new sum=$newsum
    target="$dir/$name.$side"
    if [ ! -s "$target" ]; then
      (cd "$work" && npm pack --silent "$pkg@$v" >/dev/null)
      tgz=$(ls "$work"/*.tgz)
      mkdir -p "$work/x" && tar -xzf "$tgz" -C "$work/x" "$file"
      mv "$work/x/$file" "$target"
      rm -rf "$work/x" "$tgz"
    fi
    if [ "$(sha256sum "$target" | cut -d' ' -f1)" != "$sum" ]; then
      echo "$name.$side: not the expected file ($pkg@$v); removed" >&2
      rm -f "$target"
      status=1
    fi
  done
  [ -s "$dir/$name.old" ] && [ -s "$dir/$name.new" ] &&
    echo "$name: $(stat -c%s "$dir/$name.old") -> $(stat -c%s "$dir/$name.new") bytes"
done
exit $status
