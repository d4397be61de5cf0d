"""The all-core programs' kernel table, read from its one source
(kernels/table.h), for the tests that check what the programs made of it."""

import os
import re

TABLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "kernels", "table.h")
ENTRY = re.compile(r'X\(\s*(\w+),\s*(\w+),\s*"([^"]+)",\s*"([^"]+)",\s*([\w |]+),\s*([\w |]+),\s*(\d+),\s*(\w+),')


def kernels():
    """[{id, name, formula, reads, writes, bytes, kind}] in the table's order."""
    with open(TABLE) as file:
        text = file.read()
    body = text[text.index("#define MEMBW_KERNELS(X)"):]
    body = body[:body.index("// clang-format on")]
    found = []
    for match in ENTRY.finditer(body):
        arrays = lambda field: sorted(name.strip()[-1].lower() for name in field.split("|") if name.strip() != "0")
        found.append({"id": match.group(2), "name": match.group(3), "formula": match.group(4),
                      "reads": arrays(match.group(5)), "writes": arrays(match.group(6)),
                      "bytes": int(match.group(7)), "kind": match.group(8)})
    if not found:
        raise ValueError("no kernel found in " + TABLE)
    return found
