#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, run and test quorvane-cli.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh must run as root (it calls apt-get)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  ca-certificates git cmake make g++ lld pkg-config \
  libcurl4-openssl-dev zlib1g-dev libboost-dev nlohmann-json3-dev libtomlplusplus-dev \
  libcli11-dev libfmt-dev libhowardhinnant-date-dev tzdata libdbus-1-dev libssl-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  python3 python3-pytest python3-pytest-xdist python3-aiohttp \
  gnome-keyring dbus dbus-x11 libsecret-tools openssl \
  libncurses-dev tmux time \
  hyperfine clang-16 libclang-rt-16-dev >/dev/null
