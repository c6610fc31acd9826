#!/usr/bin/env bash
# Fetches the files of peer_sizes.py's sets from the npm registry into a cache folder:
#   DIR/esbuild.exe      @esbuild/win32-x64 0.28.2, package/esbuild.exe
#   DIR/typescript.js    typescript 5.8.3, package/lib/typescript.js
#   DIR/pairs/           the delta pairs of shared/delta/fetch-pairs.sh and of
#                        bench/delta/fetch-module-pairs.sh (NAME.old, NAME.new)
# Usage:
#   bench/size/fetch-sets.sh DIR
# The shared folder is $PATCH_SHARED, else ../shared beside the source tree, else
# ../../shared (beside a folder of worktrees).
# Every file is checked against the SHA-256 below (a file that does not match is removed
# and the script fails). A file already there and sound is not fetched again. Needs npm.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
command -v npm >/dev/null || { echo "fetch-sets: npm is missing (Debian package npm)" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
dir=$1
mkdir -p "$dir/pairs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

check() {  # FILE SHA256: removes FILE and fails the script when it does not match
  if [ "$(sha256sum "$1" | cut -d' ' -f1)" != "$2" ]; then
    echo "$1: not the expected file; removed" >&2
    rm -f "$1"
    status=1
  fi
}

# name  package  version  file inside the package  sha256
files=(
  "esbuild.exe @esbuild/win32-x64 0.28.2 package/esbuild.exe
   c7bee37877d0aa6a046e52783fa0a2cf1a9ce5579d68bb3083bda99d4bff18ef"
  "typescript.js typescript 5.8.3 package/lib/typescript.js
   dd17428736a07e1db1a138d8a14295ddb2699ba780ee15038acdd2c6da5373a0"
)
for f in "${files[@]}"; do
  read -r name pkg version file sum <<<"$(echo $f)"
  target="$dir/$name"
  if [ ! -s "$target" ]; then
    (cd "$work" && npm pack --silent "$pkg@$version" >/dev/null)
    tgz=$(ls "$work"/*.tgz)
    mkdir -p "$work/x" && tar -xzf "$tgz" -C "$work/x" "$file"
    mv "$work/x/$file" "$target"
    rm -rf "$work/x" "$tgz"
  fi
  check "$target" "$sum"
  [ -s "$target" ] && echo "$name: $(stat -c%s "$target") bytes"
done

# The shared pair fetcher checks no sums: its files are checked here.
# The shared folder beside the source tree (or beside the folder of worktrees).
shared=${PATCH_SHARED:-$source_dir/../shared}
[ -d "$shared" ] || shared=$source_dir/../../shared
fetch_pairs="$shared/delta/fetch-pairs.sh"
if [ -x "$fetch_pairs" ]; then
  "$fetch_pairs" "$dir/pairs" || status=1
  for p in "esbuild-win64.old ec02ee9b14ab332416fedd10614dfb80eed5304d94f67745067c011934a8c3c3" \
           "esbuild-win64.new c7bee37877d0aa6a046e52783fa0a2cf1a9ce5579d68bb3083bda99d4bff18ef" \
           "typescript-js.old 795e49e46d497cc16e4b02916b50cbca257b4256d62cddc4cc504103f7961027" \
           "typescript-js.new dd17428736a07e1db1a138d8a14295ddb2699ba780ee15038acdd2c6da5373a0"; do
    read -r name sum <<<"$p"
    [ -e "$dir/pairs/$name" ] && check "$dir/pairs/$name" "$sum"
  done
else
  echo "fetch-sets: $fetch_pairs is missing: the executable and script pairs are not fetched" >&2
  status=1
fi
"$source_dir/bench/delta/fetch-module-pairs.sh" "$dir/pairs" || status=1
exit $status
