#!/bin/sh
# Makes the Wine prefix named by WINEPREFIX if it is new, then starts its
# server, to run until the tests' cleanup stops it:
#   wine_prefix.sh WINEBOOT WINESERVER
# Without a server that lasts, the Wine programs that the tests start at
# one moment race to start one, and a server that outlives each program by
# only a few seconds comes and goes during the run; a program that meets a
# server as it starts or ends may exit at once, with no output and a
# failure status. The server outlives the tests by at most an hour should
# the cleanup never run.
set -e
log="$WINEPREFIX.log"
failed() {
    cat "$log" >&2
    exit 1
}
# A server left by a run that was stopped before its cleanup goes first.
if [ -d "$WINEPREFIX" ]; then
    "$2" -k 2>/dev/null || true
    "$2" -w
fi
# Wine's programs get the log as their output, not the test's: its own
# services, started with the first of them, run as long as the server, and
# the test runner would wait on the test's output until then.
"$1" -i </dev/null >"$log" 2>&1 || failed
# The server writes the prefix's registry when it ends.
"$2" -w
test -f "$WINEPREFIX/system.reg" || failed
"$2" -p3600 </dev/null >>"$log" 2>&1 || failed
# Wine's services again, for the server that lasts.
"$1" -i </dev/null >>"$log" 2>&1 || failed
