#!/bin/sh
# Fails when a file of vornell-app includes a header of a higher layer.
# Order, lowest first: support < platform < install < core < update <
# framework < shell; platform/<os> counts as platform, framework/gtk as
# framework, and main.cpp sits above them all. The build links each layer
# only to those below it, so an upward include would either fail to link or
# tie two layers together; this names it at once. The version launcher
# (vornell/) links only support, platform and install, so it ranks as install.
# framework sits beside install and update rather than above them: it links
# support, platform and core only.
set -eu
cd "$(dirname "$0")/.."

rank() {
  case "$1" in
    support) echo 1 ;;
    platform) echo 2 ;;
    install) echo 3 ;;
    core) echo 4 ;;
    update) echo 5 ;;
    framework) echo 6 ;;
    shell) echo 7 ;;
    *) echo 0 ;;
  esac
}

found=0
for folder in vornell-app/src/support vornell-app/src/platform vornell-app/src/install vornell-app/src/core \
    vornell-app/src/update vornell-app/src/framework vornell-app/src/shell vornell; do
  [ -d "$folder" ] || continue
  layer=${folder##*/}
  [ "$layer" = vornell ] && layer=install
  own=$(rank "$layer")
  # file:line:#include "dir/..."
  for hit in $(find "$folder" -type f \( -name '*.h' -o -name '*.cpp' \) -exec \
      grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]*/' {} + | tr -d ' \t' || true); do
    target=$(printf '%s\n' "$hit" | sed 's/^[^"]*"\([a-z_]*\)\/.*$/\1/')
    their=$(rank "$target")
    beside=false
    if [ "$layer" = framework ] && { [ "$target" = install ] || [ "$target" = update ]; }; then beside=true; fi
    if [ "$their" -gt "$own" ] || [ "$beside" = true ]; then
      echo "include across layers: ${hit%%#*} ($layer includes $target)" >&2
      found=1
    fi
  done
done

if [ "$found" -ne 0 ]; then
  echo "layer check failed: the order is support < platform < install < core < update < framework < shell," >&2
  echo "and framework includes neither install nor update" >&2
  exit 1
fi
echo "layer check passed"
