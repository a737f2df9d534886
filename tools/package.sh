#!/usr/bin/env bash
# Builds the Debian package (build/package/bootline_<version>_<arch>.deb) and
# checks it with lintian. With --install (as CI runs it, as root) it then
# installs the package with apt-get and runs the installed program and man.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh package

build=build/package
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBOOTLINE_TESTS=OFF -DBOOTLINE_STATIC_TINFO=OFF
cmake --build "$build"
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/bootline_*.deb)
# lintian warns that it runs as root; errors fail the build.
lintian --fail-on error "$deb"
echo "package: $deb"

[ "${1:-}" = --install ] || exit 0
# Minimal images tell dpkg to drop manual pages; let this one through.
if grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
  echo 'path-include=/usr/share/man/man1/bootline.1.gz' >/etc/dpkg/dpkg.cfg.d/zz-bootline-man
fi
DEBIAN_FRONTEND=noninteractive apt-get install -y "./$deb"
test "$(/usr/bin/bootline --version)" = "bootline $(dpkg-deb -f "$deb" Version)"
test "$(man -w bootline)" = /usr/share/man/man1/bootline.1.gz
test -s /usr/share/doc/bootline/copyright
echo "installed and run: $(/usr/bin/bootline --version)"
