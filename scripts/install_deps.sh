#!/usr/bin/env bash
# Installs, from the Debian archive only, whatever the build and the tests need
# and is not yet on this machine. Safe to run any number of times.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    qtbase5-dev
    libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
    libfftw3-dev
    libturbojpeg0-dev libpng-dev libtiff-dev libwebp-dev
    libgdcm-dev libgdcm-tools dcmtk dicom3tools python3-pydicom
    libimage-exiftool-perl libtiff-tools
    clang clang-format libfuzzer-14-dev valgrind
    libx11-dev
    xvfb xauth xdotool x11-utils
    fonts-dejavu-core fonts-symbola
    slurmctld slurmd slurm-client munge
    desktop-file-utils help2man
    python3-dev pybind11-dev python3-numpy python3-pytest
    python3-skimage
    libdcmtk-dev libssl-dev orthanc curl openssl
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Orthanc is only a peer the tests start on their own free ports with a private
# configuration; the packaged service would hold the fixed ports 4242 and 8042.
if dpkg-query -W -f='${Status}' orthanc 2>/dev/null | grep -q 'install ok installed'; then
    if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
        "${sudo_cmd[@]}" systemctl disable --now orthanc >/dev/null 2>&1 || true
    fi
    if command -v service >/dev/null 2>&1; then
        "${sudo_cmd[@]}" service orthanc stop >/dev/null 2>&1 || true
    fi
    "${sudo_cmd[@]}" update-rc.d orthanc disable >/dev/null 2>&1 || true
fi
