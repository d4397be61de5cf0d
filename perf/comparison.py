"""What the benchmarks that hold membw-sweep to other programs share:
running a program, reading a JSON result whose arrays' check passed, and
one likwid-bench rate."""

import json
import os
import re
import subprocess

KIB = 1024
LIKWID_SUFFIX = {"sse2": "_sse", "avx2": "_avx", "avx512": "_avx512"}


class Failure(Exception):
    pass


def run(arguments, environment=None, timeout=3600):
    env = dict(os.environ)
    env.update(environment or {})
    try:
        result = subprocess.run(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                universal_newlines=True, timeout=timeout)
    except OSError as error:
        raise Failure("cannot start %s: %s" % (arguments[0], error))
    if result.returncode != 0:
        raise Failure("%s ended with status %d: %s" % (" ".join(arguments), result.returncode,
                                                       result.stderr.strip()[-400:]))
    return result.stdout


def checked_document(text, program):
    """The JSON document program wrote, whose arrays' check passed."""
    try:
        document = json.loads(text)
    except ValueError as error:
        raise Failure("%s wrote no JSON: %s" % (program, error))
    if document.get("check") != "passed":
        raise Failure(program + ": the arrays' check failed")
    return document


def likwid_rate(test, threads, array_bytes, arrays, timeout=3600):
    """likwid-bench's MByte/s for test over arrays arrays of array_bytes.
    likwid-bench finds its own number of passes: one given with -i counts
    its threads' start in the time, which in the caches cuts its rate by up
    to nine tenths. It takes the working set of all the arrays together, in
    kB (1000 bytes)."""
    kilobytes = array_bytes * arrays // 1000
    text = run(["likwid-bench", "-t", test, "-w", "N:%dkB:%d" % (kilobytes, threads)], timeout=timeout)
    found = re.search(r"^MByte/s:\s+([0-9.]+)", text, re.M)
    if not found:
        raise Failure("likwid-bench -t %s printed no MByte/s" % test)
    return float(found.group(1))
