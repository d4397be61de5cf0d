#!/bin/sh
# Makes the Wine prefix named by WINEPREFIX (if it is new) and waits until
# Wine has finished with it: wine_prefix.sh WINEBOOT WINESERVER
set -e
"$1" -i
"$2" -w
test -f "$WINEPREFIX/system.reg"
