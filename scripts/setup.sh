#!/usr/bin/env bash
# Installs what building, testing and the benchmark need on Debian 12, if it
# is missing; ccache lets a second build on the machine reuse the first's.
# Usage: scripts/setup.sh    (it takes no arguments)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/options.bash
. scripts/options.bash
takes_help scripts/setup.sh "$@"
[ $# -eq 0 ] || refuse_option scripts/setup.sh "scripts/setup.sh" "it takes no arguments, not '$*'"

# valgrind needs the symbols of the 32-bit dynamic loader to run the 32-bit
# programs; Debian ships them for its i386 C library only.
# libfuse3-dev:i386 gives the guest link its static libfuse (CUSE) for the
# 32-bit machine. GoogleTest comes built for both ABIs the tests have.
# python3-matplotlib draws the benchmark's figure of peers.
packages=(cmake ninja-build g++ g++-multilib libgtest-dev libgmock-dev libgtest-dev:i386 libgmock-dev:i386
  libfuse3-dev libfuse3-dev:i386 fuse3 pkg-config file strace valgrind libc6-dbg:i386 clang clang-tidy
  clang-format cppcheck libclang-rt-14-dev binutils python3 procps git nlohmann-json3-dev jq util-linux
  qemu-system-x86 ccache python3-matplotlib)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup: adding the i386 architecture for the 32-bit libraries"
  $sudo dpkg --add-architecture i386
fi
echo "setup: updating the package lists"
$sudo apt-get update -qq
echo "setup: downloading and installing ${#missing[@]} packages and what they need (a minute or two)"
# One line a package as it is set up, so that a long install shows that it goes on.
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}" |
  awk '/^Setting up / { n++; printf "setup: %d set up: %s\n", n, $3; fflush() }'
echo "setup: done"
