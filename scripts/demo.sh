#!/usr/bin/env bash
# The main job, end to end: builds the packing tool and both Windows builds, packs three
# sample game files into a patch, lists and verifies it, then installs it under Wine into
# a sample game folder.
#
#   scripts/demo.sh                 the installation runs on a virtual display; the demo
#                                   presses Enter (Next), then Enter (Done), and saves
#                                   screenshots in build/demo/screenshots/
#   scripts/demo.sh --interactive   the patch opens on your own display ($DISPLAY): click
#                                   through it yourself
set -euo pipefail
cd "$(dirname "$0")/.."

interactive=0
case "${1:-}" in
  --interactive) interactive=1 ;;
  "") ;;
  -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "demo.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
esac

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default

build=build/default
mkpatch=$build/tools/mkpatch/mkpatch
demo=build/demo
rm -rf "$demo/members" "$demo/game"
mkdir -p "$demo/members/data" "$demo/members/Карты"

# Three sample game files: a text, a game table in a subfolder, a map with a Cyrillic name.
printf 'Патч 1.1 для игры "Тарвелин 2".\r\nИсправлены ошибки сохранения.\r\n' | iconv -f UTF-8 -t CP1251 \
  > "$demo/members/readme_patch.txt"
for i in $(seq 1 400); do printf 'unit %d hp=%d armour=%d speed=%d\n' "$i" $((i * 7 % 300)) $((i % 12)) $((i % 9)); done \
  > "$demo/members/data/units.cfg"
seq 1 30000 | awk '{ printf "%06x %s\n", ($1 * 2654435761) % 16777216, ($1 % 7 ? "поле" : "лес") }' \
  > "$demo/members/Карты/остров.map"

members=(--member "readme_patch.txt=$demo/members/readme_patch.txt"
         --member "data/units.cfg=$demo/members/data/units.cfg"
         --member "Карты/остров.map=$demo/members/Карты/остров.map")

echo "== mkpatch build (x86, the shipped form; x64, the form that runs here)"
"$mkpatch" build -o "$demo/patch.exe" --arch x86 "${members[@]}"
"$mkpatch" build -o "$demo/patch-x64.exe" --arch x64 "${members[@]}"
echo "== mkpatch list $demo/patch.exe"
"$mkpatch" list "$demo/patch.exe"
echo "== mkpatch verify"
"$mkpatch" verify "$demo/patch.exe"
"$mkpatch" verify "$demo/patch-x64.exe"

echo "== installing $demo/patch-x64.exe under Wine"
if [ "$interactive" = 1 ]; then
  : "${DISPLAY:?--interactive needs a display (DISPLAY is not set)}"
  export WINEPREFIX=$PWD/$demo/prefix LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8 WINEDEBUG=-all \
         WINEDLLOVERRIDES="mscoree=;mshtml="
  wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
  game=$PWD/$demo/game
  mkdir -p "$game/data" "$game/Карты"
  "$wine" wineboot -i >/dev/null 2>&1
  "$wine" reg add 'HKLM\SOFTWARE\Varnholt\Steelhaven II' /v InstallPath /t REG_SZ \
          /d "Z:${game//\//\\}" /f /reg:32 >/dev/null
  "$wine" "$demo/patch-x64.exe"
  echo "the game folder now holds:"; find "$game" -type f
else
  DEMO_PATCH=$PWD/$demo/patch-x64.exe DEMO_MEMBERS=$PWD/$demo/members \
    python3 tests/wine/run.py --work "$demo/wine" --bin "$build/win-x64/bin" \
      --screenshots "$demo/screenshots" scripts/demo_install.py
  echo "screenshots: $demo/screenshots/"
fi
