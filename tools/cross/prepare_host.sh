#!/usr/bin/env bash
# Make this Debian machine able to build for ARCH and run what it builds:
#   tools/cross/prepare_host.sh armhf
# Installs the packages of the purposes build, test and cross-ARCH listed in
# deps/debian-packages.txt (adding ARCH to dpkg's architectures for the
# target's own libraries), registers qemu-user with binfmt_misc so that the
# tests can start target programs directly, and links /etc/qemu-binfmt/<cpu>
# to the target's C library: qemu started through binfmt_misc finds it there
# even when the caller clears the environment (systemd-socket-activate drops
# QEMU_LD_PREFIX).  Every step is skipped when already done.  Without root it
# only checks, and stops naming what is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."

arch=${1:?usage: $0 ARCH}
toolchain=cmake/toolchains/$arch.cmake
toolchain_value() { sed -n "s/^set($1 \(.*\))$/\1/p" "$toolchain"; }
triplet=$(toolchain_value PWD_POLICY_CROSS_TRIPLET)
cpu=$(toolchain_value PWD_POLICY_CROSS_QEMU_CPU)
if [ -z "$triplet" ] || [ -z "$cpu" ]; then
  echo "$toolchain does not name PWD_POLICY_CROSS_TRIPLET and PWD_POLICY_CROSS_QEMU_CPU" >&2
  exit 2
fi

say() { echo "prepare_host($arch): $*"; }
is_root() { [ "$(id -u)" -eq 0 ]; }
refuse() {
  echo "prepare_host($arch): $1; run as root: $0 $arch" >&2
  exit 1
}

# ---- packages
packages=$(sed -n -E "s/^(build|test|cross-$arch):[[:space:]]*//p" deps/debian-packages.txt)
if ! grep -q "^cross-$arch:" deps/debian-packages.txt; then
  echo "deps/debian-packages.txt has no line 'cross-$arch: ...'" >&2
  exit 2
fi
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing=()
for pkg in $packages; do
  installed "$pkg" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  is_root || refuse "missing packages: ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    say "adding the architecture $arch to dpkg"
    dpkg --add-architecture "$arch"
  fi
  say "installing ${missing[*]}"
  apt-get -o DPkg::Lock::Timeout=600 update
  if ! DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y \
         --no-install-recommends "${missing[@]}"; then
    echo "prepare_host($arch): cannot install: ${missing[*]}" >&2
    exit 1
  fi
fi

# ---- binfmt_misc: target programs run when executed directly
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/qemu-$cpu" ]; then
  is_root || refuse "qemu-$cpu is not registered with binfmt_misc"
  [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
  say "registering qemu-$cpu with binfmt_misc"
  cat "/usr/lib/binfmt.d/qemu-$cpu.conf" > "$binfmt/register"
fi
if [ "$(head -n 1 "$binfmt/qemu-$cpu")" != enabled ]; then
  refuse "binfmt_misc's qemu-$cpu entry is disabled"
fi

# link_to TARGET LINK: LINK is a symbolic link to TARGET, made (as root)
# when it is missing or points elsewhere; anything else in its place stops.
link_to() {
  local target=$1 link=$2
  [ "$(readlink "$link" || true)" = "$target" ] && return 0
  is_root || refuse "$link does not point to $target"
  if [ -e "$link" ] && [ ! -L "$link" ]; then
    echo "prepare_host($arch): $link exists and is not a link; move it away" >&2
    exit 1
  fi
  say "linking $link to $target"
  mkdir -p "$(dirname "$link")"
  ln -sfn "$target" "$link"
}

# ---- the C library qemu loads the target's programs with
link_to "/usr/$triplet" "/etc/qemu-binfmt/$cpu"

# ---- the same C library for every program of the target
# The target's loader searches /lib/<triplet> before /lib.  Inside the
# prefix only /lib exists, so qemu would fall through to the host's
# /lib/<triplet>: when the target's multiarch libc6 is installed too (the
# packages' cross builds install it), its libc would be loaded by the cross
# loader, a pair that crashes.  A link inside the prefix keeps the loader,
# the C library and the C++ runtime the cross toolchain's.
link_to . "/usr/$triplet/lib/$triplet"
