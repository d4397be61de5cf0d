"""The layout of a severe run-time message on standard error, shared by the
process tests: message line, traceback header and frames."""
import re
import subprocess

HEADER = b"Image              PC        Routine            Line        Source             \r\n"
FRAME = re.compile(rb"(?P<image>[^ ].{16})  (?P<offset>[0-9A-F]{8})  Unknown {15}Unknown  Unknown\r\n")


def split_severe_message(test, error, message_lines):
    """Checks that error is message_lines (each with its CR LF), the header,
    then 1 to 20 frames; returns the frames as (image, offset) pairs."""
    lines = error.splitlines(keepends=True)
    test.assertEqual(lines[:len(message_lines) + 1], message_lines + [HEADER])
    frames = lines[len(message_lines) + 1:]
    test.assertGreaterEqual(len(frames), 1)
    test.assertLessEqual(len(frames), 20)
    result = []
    for frame in frames:
        match = FRAME.fullmatch(frame)
        test.assertIsNotNone(match, frame)
        result.append((match["image"].rstrip().decode(), int(match["offset"], 16)))
    return result


def routine_names(program, offsets):
    """The routine holding each offset of program, by its symbol table."""
    names = subprocess.run(["addr2line", "-f", "-C", "-e", program] + ["0x%X" % offset for offset in offsets],
                           stdout=subprocess.PIPE, check=True, text=True).stdout.splitlines()
    return names[0::2]
