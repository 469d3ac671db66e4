# SPDX-License-Identifier: MIT
"""CPython's hash() of each key of standard input (one a line, in hex), as
the str that bytes.decode("utf-8", "surrogateescape") gives, as an unsigned
64-bit decimal. The first line names the interpreter's hash algorithm and
its hash seed, which the caller sets with PYTHONHASHSEED."""
import os
import sys

print(sys.hash_info.algorithm, os.environ.get("PYTHONHASHSEED", "random"))
out = []
for line in sys.stdin:
    key = bytes.fromhex(line.strip()).decode("utf-8", "surrogateescape")
    out.append(str(hash(key) & 0xFFFFFFFFFFFFFFFF))
print("\n".join(out))
