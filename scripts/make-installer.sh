#!/bin/sh
# Makes a full installer for Linux from an install root laid out by the
# install rule (cmake --install BUILD --prefix TREE):
#
#   sh scripts/make-installer.sh TREE OUT
#
# OUT is one self-extracting shell program. Run as the program runs it after a
# download, OUT /S /D=<install root>, it unpacks TREE's files into the install
# root (the data folder and other versions stay), writes current.txt last so
# the root never names a version whose files are not all there, and exits 0.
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
  cat <<HEADER
#!/bin/sh
# Vornell installer: $current
set -eu
root="\$HOME/.local/opt/vornell"
for arg in "\$@"; do
  case \$arg in
    /S) ;;
    /D=*) root=\${arg#/D=} ;;
    *) echo "usage: \$0 [/S] [/D=<install root>]" >&2; exit 2 ;;
  esac
done
[ -n "\$root" ] || { echo "installer: empty install root" >&2; exit 2; }
mkdir -p "\$root"
line=\$(awk '/^__VORNELL_PAYLOAD__\$/ { print NR + 1; exit }' "\$0")
tail -n +"\$line" "\$0" | tar -xzf - -C "\$root"
printf '%s\n' "$current" >"\$root/current.txt.tmp"
mv -f "\$root/current.txt.tmp" "\$root/current.txt"
exit 0
__VORNELL_PAYLOAD__
HEADER
  cat "$payload"
} >"$out"
chmod 755 "$out"
