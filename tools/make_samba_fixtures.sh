#!/usr/bin/env bash
# Makes dos/host/testdata/samba_dosattrib.txt: user.DOSATTRIB values as Samba itself
# writes them. A private smbd serves a temporary folder on 127.0.0.1; smbclient
# sets DOS attributes on AUTOEXEC.BAT and AUTOEXEC.ZOR through it, and getfattr
# reads back what smbd stored. The older layouts of the value (versions 1 to 4)
# come from Samba's own marshalling code in python3-samba.
# Needs root (smbd) and Debian's samba, smbclient, attr and python3-samba.
set -euo pipefail
cd "$(dirname "$0")/.."
out=dos/host/testdata/samba_dosattrib.txt
work=$(mktemp -d)
port=4445
password=fixture-pass-1
cleanup() {
  [ -f "$work/run/smbd.pid" ] && kill "$(cat "$work/run/smbd.pid")" 2>/dev/null || true
  [ -n "${smbd_pid:-}" ] && kill "$smbd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work"/{share,lock,state,cache,run,private,ncalrpc,log}
cat >"$work/smb.conf" <<CONF
[global]
  server role = standalone server
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = $port
  lock directory = $work/lock
  state directory = $work/state
  cache directory = $work/cache
  pid directory = $work/run
  private dir = $work/private
  ncalrpc dir = $work/ncalrpc
  log file = $work/log/%m
  passdb backend = tdbsam:$work/private/passdb.tdb
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  map to guest = never
[share]
  path = $work/share
  read only = no
  store dos attributes = yes
  map hidden = no
  map system = no
  map archive = no
  map readonly = no
CONF
user=$(id -un)
printf '%s\n%s\n' "$password" "$password" | smbpasswd -c "$work/smb.conf" -s -a "$user" >/dev/null
smbd --foreground --no-process-group --configfile="$work/smb.conf" &
smbd_pid=$!
for _ in $(seq 50); do
  smbclient -p "$port" "//127.0.0.1/share" -U "$user%$password" -c 'ls' >/dev/null 2>&1 && break
  sleep 0.2
done

# Prints "<label> <value in hex>" for the value that `modes` (smbclient setmode
# arguments, applied in turn) leave on a new file named `name`.
capture() {
  local label=$1 name=$2
  shift 2
  printf 'ECHO OFF\r\nPATH C:\\DOS\r\n' >"$work/share/$name"
  for mode in "$@"; do
    smbclient -p "$port" "//127.0.0.1/share" -U "$user%$password" -c "setmode $name $mode" >/dev/null
  done
  local value
  value=$(getfattr --absolute-names -n user.DOSATTRIB -e hex "$work/share/$name" |
    sed -n 's/^user.DOSATTRIB=//p')
  echo "$label $value"
  rm -f "$work/share/$name"
}

{
  echo "# user.DOSATTRIB values written by $(smbd --version) (tools/make_samba_fixtures.sh)."
  echo "# <label> <value as getfattr -e hex shows it>"
  for name in AUTOEXEC.BAT AUTOEXEC.ZOR; do
    ext=${name##*.}
    ext=${ext,,}
    capture "smbd-hidden-$ext" "$name" +h
    capture "smbd-system-$ext" "$name" +s
    capture "smbd-readonly-$ext" "$name" +r
    capture "smbd-archive-$ext" "$name" +a
    capture "smbd-hidden-system-readonly-$ext" "$name" +hsr
    capture "smbd-hidden-then-cleared-$ext" "$name" +h -ha
  done
  /usr/bin/python3 - <<'PY'
from samba.dcerpc import xattr
from samba.ndr import ndr_pack

def value(version, attrib, valid_flags=None):
    blob = xattr.DOSATTRIB()
    blob.version = version
    info = {1: xattr.DosInfo1, 2: xattr.DosInfo2Old, 3: xattr.DosInfo3,
            4: xattr.DosInfo4, 5: xattr.DosInfo5}[version]()
    info.attrib = attrib
    if version == 2:
        info.name = "AUTOEXEC.BAT"
    if valid_flags is not None:
        info.valid_flags = valid_flags
    blob.info = info
    return "0x" + ndr_pack(blob).hex()

print("ndr-v1-hidden", value(1, 0x22))
print("ndr-v2-hidden", value(2, 0x22))
print("ndr-v3-system", value(3, 0x24, 0x1))
print("ndr-v3-hidden-flag-clear", value(3, 0x22, 0x10))
print("ndr-v4-readonly", value(4, 0x21, 0x1))
print("ndr-v4-hidden-flag-clear", value(4, 0x22, 0x0))
print("ndr-v5-hidden-system", value(5, 0x26, 0x11))
print("ndr-v5-hidden-flag-clear", value(5, 0x22, 0x10))
PY
} >"$out"
echo "wrote $out"
