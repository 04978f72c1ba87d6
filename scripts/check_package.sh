#!/usr/bin/env bash
# Builds the .deb from a build tree, unpacks it into a scratch root and runs
# the programs and their man pages from there. Usage: check_package.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: check_package.sh BUILD_DIR}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/agentcoord_*.deb | head -1)
echo "package: $(basename "$deb")"
depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
# vantry serve runs on Debian's cpp-httplib library. The PostgreSQL engine
# loads libpq only to reach a server: recommended, not required.
for lib in libsqlite3-0 libcpp-httplib; do
  case $depends in
    *"$lib"*) ;;
    *) echo "the package does not declare $lib" >&2; exit 1 ;;
  esac
done
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "recommends: $recommends"
case $depends in *libpq*) echo "the package requires libpq, which only a server's database needs" >&2; exit 1 ;; esac
case $recommends in *libpq5*) ;; *) echo "the package does not recommend libpq5" >&2; exit 1 ;; esac
dpkg -x "$deb" "$root"
for f in usr/bin/inbox usr/bin/vantry usr/share/man/man1/inbox.1 usr/share/man/man1/vantry.1 \
         usr/share/bash-completion/completions/inbox usr/share/zsh/vendor-completions/_vantry \
         usr/share/fish/vendor_completions.d/inbox.fish; do
  [ -e "$root/$f" ] || { echo "missing from the package: /$f" >&2; exit 1; }
done
# The fault-injecting file layer of the tests (tests/fault) never ships.
if grep -qs coord-fault "$root"/usr/bin/*; then
  echo "a packaged program contains the test-only fault-injecting VFS" >&2
  exit 1
fi
"$root/usr/bin/inbox" --version
"$root/usr/bin/vantry" --version
page=$(MANPAGER=cat MANWIDTH=80 LC_ALL=C man -l "$root/usr/share/man/man1/inbox.1")
grep -q '^NAME' <<<"$page" && grep -q 'inbox claim' <<<"$page"
echo "man -l inbox.1: $(wc -l <<<"$page") lines"
echo "package check passed"
