#!/bin/sh
# Starts the server of the Wine prefix named by WINEPREFIX, to run until the
# tests' cleanup stops it, and makes the prefix if it is new:
#   wine_prefix.sh WINEBOOT WINESERVER
# Without a server that lasts, the Wine programs that the tests start at
# one moment race to start one, and a server that outlives each program by
# only a few seconds comes and goes during the run; a program that meets a
# server as it starts or ends may exit at once, with no output and a
# failure status. The server outlives the tests by at most an hour should
# the cleanup never run.
set -e
log="$WINEPREFIX.log"
# A server left by a run that was stopped before its cleanup goes first.
"$2" -k 2>/dev/null || true
"$2" -w
"$2" -p3600 </dev/null >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
# Wine's own services, started by the first program, run as long as the
# server: they get the log as their output, not the test's, which the
# test runner would otherwise wait on until the server ends.
"$1" -i </dev/null >>"$log" 2>&1 || { cat "$log" >&2; exit 1; }
test -f "$WINEPREFIX/system.reg" || { cat "$log" >&2; exit 1; }
