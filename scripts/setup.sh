#!/bin/sh
# Installs every Debian package the build, the program and the tests need.
# Idempotent: quiet and quick when everything is already present.
set -eu

PACKAGES="
cmake ninja-build pkg-config g++ clang-14 libclang-rt-14-dev
libgtest-dev libgmock-dev libbenchmark-dev
libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev
libcurl4-openssl-dev libssl-dev libzip-dev libisal-dev zlib1g-dev nlohmann-json3-dev librecast-dev libarchive-tools
ca-certificates python3 xvfb xauth xdotool imagemagick openssl trayer openbox xdg-utils desktop-file-utils zip unzip curl strace
dbus-x11 dbus-daemon at-spi2-core python3-gi libglib2.0-bin valgrind weston
sway libwayland-dev libwayland-bin wayland-protocols
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "setup: installing$missing" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
