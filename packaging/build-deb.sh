#!/usr/bin/env bash
# Builds the Debian source and binary packages of veskor into build/package/:
#
#   packaging/build-deb.sh [DPKG-BUILDPACKAGE-OPTION...]
#
# leaves there the upstream tarball (veskor_VERSION.orig.tar.gz), the
# source package (.dsc, .debian.tar.xz), the binary packages (the
# program's veskor_VERSION_ARCH.deb and its debug symbols'
# veskor-dbgsym_VERSION_ARCH.deb), the .buildinfo and the .changes, which
# lintian and autopkgtest take. dpkg-buildpackage -us -uc (and the options
# given) runs in an unpacked copy, build/package/veskor-VERSION/, which is
# removed afterwards, so that the checkout itself stays as it was.
#
#   packaging/build-deb.sh --orig DIR
#
# only writes the upstream tarball into DIR: with DIR .., dpkg-buildpackage
# -us -uc then builds in the checkout itself, as Debian's tools expect
# (debian/rules clean, or dh clean, tidies up after it).
#
# The upstream tarball is git archive's, gzip -n, of the tag vVERSION when
# the repository has it, and of HEAD while it does not (before the
# release is tagged, so that until then each commit that changes an
# upstream file gives the version another tarball); either way without
# debian/, and with every file's time the commit's, so that the same
# commit always gives the same bytes.
# After the tag, a change outside debian/ needs a new upstream version
# (packaging/changelog, CMakeLists.txt, debian/changelog) before the
# package builds again: the tarball of a version never changes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

fail() {
  echo "build-deb.sh: $*" >&2
  exit 1
}

orig_only=
if [[ ${1-} == --orig ]]; then
  (($# == 2)) || fail "usage: $0 --orig DIR"
  orig_only=$2
  shift 2
fi

source=$(dpkg-parsechangelog -l debian/changelog -S Source)
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
upstream=${version%-*}
# The project's version is checked against packaging/changelog when CMake
# configures; this checks the Debian changelog against the same entry.
newest=$(head -n 1 packaging/changelog)
[[ $newest == "$source ($upstream) "* ]] ||
  fail "debian/changelog is for upstream version $upstream, packaging/changelog's newest entry is not: $newest"

git rev-parse --git-dir >/dev/null 2>&1 || fail "$top is not a git checkout; the upstream tarball comes from git"
upstream_files=(. ':(exclude)debian')
if git rev-parse -q --verify "refs/tags/v$upstream^{commit}" >/dev/null; then
  treeish=v$upstream
  git diff --quiet "$treeish" HEAD -- "${upstream_files[@]}" ||
    fail "HEAD differs from $treeish outside debian/; a change to the upstream files needs a new version"
else
  treeish=HEAD
fi
# The upstream files come from git, so what is not committed would be
# missing from the package without a word.
git diff --quiet HEAD -- "${upstream_files[@]}" ||
  fail "uncommitted changes outside debian/; commit them first"
[[ -z $(git ls-files --others --exclude-standard -- "${upstream_files[@]}") ]] ||
  fail "untracked files outside debian/; commit or remove them first"

orig_name=${source}_$upstream.orig.tar.gz
make_orig() {
  git archive --format=tar --prefix="$source-$upstream/" "$treeish" -- "${upstream_files[@]}" |
    gzip -9n >"$1/$orig_name"
}

if [[ -n $orig_only ]]; then
  make_orig "$orig_only"
  echo "build-deb.sh: $orig_only/$orig_name from $treeish"
  exit 0
fi

out=$top/build/package
tree=$out/$source-$upstream
rm -rf "$out"
mkdir -p "$out"
make_orig "$out"
tar -xzf "$out/$orig_name" -C "$out"
# debian/ as it is in the checkout, less what a build there left behind
# (ignored in .gitignore).
git ls-files -z --cached --others --exclude-standard -- debian |
  xargs -0 cp --parents -t "$tree"
# dpkg-source puts debian/ into the Debian tarball with the modes it
# finds, which a checkout made under umask 077 has 0600 and 0700, and
# clamps the times to the changelog's, which leaves a file older than that
# its own. So the modes are git's (0644, or 0755 for a program, and 0755
# for a directory) and the times the changelog's, whatever the checkout.
chmod -R u=rwX,go=rX "$tree/debian"
find "$tree/debian" -exec touch -h -d "@$(dpkg-parsechangelog -l debian/changelog -S Timestamp)" {} +
echo "build-deb.sh: building $source $version, upstream tarball from $treeish"
(cd "$tree" && dpkg-buildpackage -us -uc "$@")
rm -rf "$tree"
ls -l "$out"
