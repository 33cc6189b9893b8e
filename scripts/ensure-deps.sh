#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, only when one is missing.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config libplist-dev libgtest-dev libgmock-dev libbenchmark-dev
          clang-format clang lld libclang-rt-14-dev)
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
