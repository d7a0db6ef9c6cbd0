#!/bin/sh
# Entry point for a fresh machine: installs make (the one tool the Makefile needs before it can
# install the rest with apt) and runs `make <target>`:
#   ./build.sh demo    build, then run the client against the bundled example and stand-ins of
#                      NetBox, Vault and the licence service
#   ./build.sh test    build, then run the whole test suite
set -e
if ! command -v make >/dev/null 2>&1; then
  sudo=""
  if [ "$(id -u)" != 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "build.sh: make is missing, and installing it needs root while sudo is not installed:" \
        "run this as root, or install sudo (as root: apt-get install sudo) and add yourself to" \
        "the group sudo." >&2
      exit 1
    fi
    sudo=sudo
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq make
fi
cd "$(dirname "$0")"
exec make "$@"
