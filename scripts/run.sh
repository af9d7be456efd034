#!/bin/sh
# Installs what is needed, builds the program and starts it against the bundled
# demo stack, in a side-by-side layout under build/demo-install.
set -eu
cd "$(dirname "$0")/.."

sh scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target vornell-app vornell

root="$PWD/build/demo-install"
mkdir -p "$root/runtime/bin"
ln -sfn "$PWD/vornell-app/demo-stack" "$root/app"
ln -sf "$(command -v python3)" "$root/runtime/bin/python3"
cp -f build/default/vornell-app/vornell-app "$root/vornell-app"

export VORNELL_DATA_DIR="${VORNELL_DATA_DIR:-$root/data}"
if [ -n "${DISPLAY:-}" ]; then
  exec "$root/vornell-app"
fi
echo "run: no DISPLAY; starting the program on a virtual display (xvfb-run)" >&2
exec xvfb-run -a -s "-screen 0 1280x800x24" "$root/vornell-app"
