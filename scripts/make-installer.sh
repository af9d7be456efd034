#!/bin/sh
# Makes a full installer for Linux from an install root laid out by the
# install rule (cmake --install BUILD --prefix TREE):
#
#   sh scripts/make-installer.sh TREE OUT
#
# OUT is one self-extracting shell program. Run as the program runs it after a
# download, OUT /S /D=<install root>, it unpacks TREE's files into the install
# root (the data folder and other versions stay), points the desktop entry
# share/applications/Vornell.desktop at that root's own vornell by its
# absolute path, writes current.txt last so the root never names a version
# whose files are not all there, and exits 0.
# Run with no /D=, it installs into $HOME/.local/opt/vornell.
set -eu
[ $# -eq 2 ] || { echo "usage: sh scripts/make-installer.sh TREE OUT" >&2; exit 2; }
tree=$1
out=$2
for need in vornell current.txt; do
  [ -f "$tree/$need" ] || { echo "make-installer: $tree holds no $need" >&2; exit 1; }
done

payload=$(mktemp)
trap 'rm -f "$payload"' EXIT
# current.txt stays out of the archive: the installer writes it after the rest.
(cd "$tree" && tar -czf - --exclude=./current.txt --exclude=./data .) >"$payload"
current=$(cat "$tree/current.txt")
case $current in
  app-[0-9]*.[0-9]*.[0-9]*) ;;
  *) echo "make-installer: $tree/current.txt does not name an app folder" >&2; exit 1 ;;
esac
case $current in *[!0-9a-z.-]*) echo "make-installer: $tree/current.txt does not name an app folder" >&2; exit 1 ;; esac

{
  printf '#!/bin/sh\n# Vornell installer: %s\ncurrent=%s\n' "$current" "$current"
  cat <<'BODY'
set -eu
root="$HOME/.local/opt/vornell"
for arg in "$@"; do
  case $arg in
    /S) ;;
    /D=*) root=${arg#/D=} ;;
    *) echo "usage: $0 [/S] [/D=<install root>]" >&2; exit 2 ;;
  esac
done
[ -n "$root" ] || { echo "installer: empty install root" >&2; exit 2; }
# A desktop entry's line cannot hold a control character.
case $root in
  *[[:cntrl:]]*) echo "installer: the install root's name holds a control character: $root" >&2; exit 2 ;;
esac
mkdir -p -- "$root"
# The desktop entry is read from anywhere: it names the root absolutely.
root=$(CDPATH='' cd -- "$root" && pwd)
line=$(awk '/^__VORNELL_PAYLOAD__$/ { print NR + 1; exit }' "$0")
tail -n +"$line" "$0" | tar -xzf - -C "$root"

# The entry in the payload names the publisher's tree; point it at this root's
# launcher. Exec quotes the program: \ " ` $ take a backslash inside the
# quotes, the entry's string escaping doubles every backslash, and % is %%.
entry="$root/share/applications/Vornell.desktop"
if [ -f "$entry" ]; then
  program=$(printf '%s/vornell\n' "$root" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')
  VORNELL_EXEC_LINE="Exec=\"$program\"" awk '/^Exec=/ { print ENVIRON["VORNELL_EXEC_LINE"]; next } { print }' \
    "$entry" >"$entry.tmp"
  mv -f "$entry.tmp" "$entry"
fi

printf '%s\n' "$current" >"$root/current.txt.tmp"
mv -f "$root/current.txt.tmp" "$root/current.txt"
exit 0
__VORNELL_PAYLOAD__
BODY
  cat "$payload"
} >"$out"
chmod 755 "$out"
