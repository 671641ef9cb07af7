#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Quiet when
# everything is there; says what to do when it cannot install.
set -euo pipefail

packages=(
    g++ make cmake pkg-config                  # build
    tcl8.6-dev tk8.6-dev libmd-dev             # interpreter, toolkit, MD5
    googletest libgtest-dev                    # engine tests
    xvfb xauth x11-utils x11-apps imagemagick xdotool   # test display, screenshots
    iproute2 util-linux procps                 # private test namespace, ps
    gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good ffmpeg   # real RTP senders in the media tests
    libpcap-dev zlib1g-dev                     # capture files (pcap, pcapng), compressed SAP announcements
    tshark tcpdump                             # real capture readers and writers in the format tests
    libpng-dev                                 # timeline pictures (PNG)
)
# Optional extras named in $KIV_EXTRA_PACKAGES (blank-separated).
# shellcheck disable=SC2206
packages+=(${KIV_EXTRA_PACKAGES:-})

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
    [ "${status:0:2}" = "ii" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
if [ "$(id -u)" = 0 ]; then
    sudo=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    sudo=(sudo -n)
else
    echo "Cannot install packages without root." >&2
    echo "Please run:  sudo apt-get install ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if ! "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >/tmp/kiv-apt.log 2>&1; then
    "${sudo[@]}" apt-get update -q >>/tmp/kiv-apt.log 2>&1 || true
    if ! "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >>/tmp/kiv-apt.log 2>&1; then
        tail -n 20 /tmp/kiv-apt.log >&2
        echo "Installing failed (log: /tmp/kiv-apt.log)." >&2
        echo "Please run:  sudo apt-get update && sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
fi
