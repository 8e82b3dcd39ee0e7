#!/usr/bin/env bash
# Installs what the build, the simulation and the tests need (Debian, as root).
set -euo pipefail
pkgs=(cmake make g++ g++-multilib qemu-user
      libmbedtls-dev:i386 libcjson-dev:i386 libhttp-parser-dev:i386 libslirp-dev:i386
      libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386 libc6-dbg:i386
      clang-14 libclang-rt-14-dev python3 openssl
      mosquitto mosquitto-clients nginx-light libcoap3-bin iproute2)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
