#!/bin/sh
# Runs the window's end-to-end test (the program given as $1) on the commonest office laptop's
# screen: 1920 x 1080 pixels at 150 % (QT_SCALE_FACTOR=1.5, so 1280 x 720 points), with a taskbar's
# 72 pixels at the bottom kept out of the usable area (_NET_WORKAREA on the root window, which Qt
# reads as the screen's available geometry). INKVALE_E2E_USABLE tells the test what that area must
# be, so a setup that did not take fails instead of passing on a roomy screen. Exits 77 (skipped)
# without xvfb-run or xprop.
set -eu
if [ -z "${INKVALE_LAPTOP_SCREEN:-}" ]; then
    for tool in xvfb-run xprop; do
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "SKIPPED: $tool is not installed (scripts/setup installs it)"
            exit 77
        fi
    done
    # -noreset: the root window keeps the property when xprop, the first client, disconnects.
    INKVALE_LAPTOP_SCREEN=1 exec xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" "$0" "$@"
fi
xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA "0, 0, 1920, 1008"
QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=1.5 INKVALE_E2E_USABLE=1280x672 \
    INKVALE_E2E_SCREENSHOT=e2e-signed-laptop.png exec "$1"
