#!/usr/bin/env bash
# Installs the Debian 12 packages Fotaro needs. Idempotent and non-interactive;
# runs apt-get update only when something is missing.
#   scripts/install-deps.sh           build and run the program
#   scripts/install-deps.sh --tests   also everything the tests and benchmarks use
# Then fetches the face models (scripts/fetch-face-models.sh).
set -euo pipefail

RUNTIME_PACKAGES=(
  build-essential cmake ninja-build ccache lld pkg-config
  libcpp-httplib-dev libcurl4-openssl-dev libidn2-dev libboost-dev nlohmann-json3-dev libssl-dev
  libvips-dev libheif-dev libdeflate-dev zlib1g-dev liblcms2-dev
  libgs-common
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxrandr-dev libcups2-dev libcairo2-dev
  xdelta3 xdg-utils ca-certificates fonts-noto-cjk
  libflatbuffers-dev
  dpkg-dev librsvg2-bin
)
TEST_PACKAGES=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool wmctrl imagemagick openbox
  cups cups-client printer-driver-cups-pdf poppler-utils
  chromium
  python3 python3-numpy python3-pil
  clang clang-format libclang-rt-14-dev openssl
  wrk nginx-light
  curl time
  lintian desktop-file-utils appstream file
)

wanted=("${RUNTIME_PACKAGES[@]}")
if [[ "${1:-}" == "--tests" ]]; then
  wanted+=("${TEST_PACKAGES[@]}")
fi
# npm fetches the face models; a Node.js from elsewhere brings its own npm.
if ! command -v npm >/dev/null; then
  wanted+=(npm)
fi

missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

"$(dirname "$0")/fetch-face-models.sh"

# The browser tests' driver, exactly as locked; fetched again when the lock changes.
if [[ "${1:-}" == "--tests" ]]; then
  web="$(dirname "$0")/../tests/web"
  if [[ ! -f "$web/node_modules/.package-lock.json" || "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]]; then
    (cd "$web" && npm ci --no-audit --no-fund)
  fi
fi
