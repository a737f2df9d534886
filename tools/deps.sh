#!/usr/bin/env bash
# Installs the Debian packages that are missing for a purpose: `build` (the
# program), `test` (the program and every test) or `package` (the Debian
# package and its checks). Sourced or run.
set -euo pipefail

build_packages=(cmake ninja-build g++ pkg-config libncurses-dev ncurses-base libnbd-dev)
test_packages=("${build_packages[@]}" libgtest-dev clang libclang-rt-14-dev python3 python3-pyte
  ncurses-term strace tmux screen attr acl bindfs locales btrfs-progs xfsprogs samba
  samba-vfs-modules python3-samba dosfstools mtools fdisk qemu-utils nbdkit qemu-system-x86
  e2fsprogs gnutls-bin ntfs-3g exfat-fuse exfatprogs sshfs openssh-server openssh-client fuse3)
package_packages=("${build_packages[@]}" dpkg-dev file lintian man-db)

install_missing() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

case "${1:-test}" in
  build) install_missing "${build_packages[@]}" ;;
  test) install_missing "${test_packages[@]}" ;;
  package) install_missing "${package_packages[@]}" ;;
  *) echo "usage: $0 build|test|package" >&2; exit 2 ;;
esac
