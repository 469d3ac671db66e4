#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""CPython's dict, fed a case's hashes (harness.h: the case file and the
figures, one JSON line for each case file named on the command line).

Key i's __hash__ is the case's i-th hash as a signed 64-bit value (so that
CPython takes it as it is; -1 becomes -2, as for any __hash__ returning
-1), and its __eq__ counts its calls. Each lookup is an `in` of an equal
key, not the same object, so that __eq__ is called as a user's lookup calls
it. The probes are read from the dict's own index array, through ctypes
over CPython 3.11's PyDictObject and PyDictKeysObject: the slots of the
perturbation sequence up to the key's entry (a hit) or to an empty slot (a
miss). A sized case's dict is presized (_PyDict_NewPresized) for the most
keys that give it the capacity asked, up to 2^17 slots; a grown one starts
empty. Either grows by used * 3 as the keys go in.
"""

import ctypes
import json
import struct
import sys

EQ_CALLS = 0


class Key:
    __slots__ = ("hash", "ident")

    def __init__(self, hash_value, ident):
        self.hash = hash_value
        self.ident = ident

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        global EQ_CALLS
        EQ_CALLS += 1
        return self.ident == other.ident


def signed(h):
    return h - (1 << 64) if h >= 1 << 63 else h


def read_case(path):
    capacity, keys, queries = 0, [], []
    with open(path) as f:
        words = iter(f.read().split())
    for word in words:
        if word in ("keys", "queries"):
            into = keys if word == "keys" else queries
            into.extend(int(next(words), 16) for _ in range(int(next(words))))
        elif word == "capacity":
            capacity = int(next(words))
        else:
            next(words)  # the model's name, or a parameter
    return capacity, keys, queries


# PyDictObject (3.11): PyObject_HEAD, ma_used, ma_version_tag, ma_keys,
# ma_values. PyDictKeysObject: dk_refcnt, dk_log2_size, dk_log2_index_bytes,
# dk_kind, dk_version, dk_usable, dk_nentries, dk_indices[]; the entries
# (me_hash, me_key, me_value) after the indices.
MA_KEYS = 32
DK_LOG2_SIZE, DK_LOG2_INDEX_BYTES, DK_NENTRIES, DK_INDICES = 8, 9, 24, 32
INDEX_TYPES = {1: "b", 2: "h", 4: "i", 8: "q"}

presized = ctypes.pythonapi._PyDict_NewPresized
presized.restype = ctypes.py_object
presized.argtypes = [ctypes.c_ssize_t]


def presize_for(capacity):
    """The most keys for which _PyDict_NewPresized makes `capacity` slots:
    (3 n + 1) >> 1 slots asked, rounded as calculate_log2_keysize rounds
    ((x | 8) - 1, then its bit length), which takes an exact power of two
    of 16 or more to the next."""
    for n in range(2 * capacity // 3, 5, -1):
        asked = (3 * n + 1) >> 1
        if 1 << (((asked | 8) - 1) | 7).bit_length() == capacity:
            return n
    return 0


def layout(d):
    """The dict's slot count, its index array and its entries' hashes."""
    keys = ctypes.c_void_p.from_address(id(d) + MA_KEYS).value
    log2_size = ctypes.c_uint8.from_address(keys + DK_LOG2_SIZE).value
    index_bytes = 1 << ctypes.c_uint8.from_address(keys + DK_LOG2_INDEX_BYTES).value
    nentries = ctypes.c_ssize_t.from_address(keys + DK_NENTRIES).value
    size = 1 << log2_size
    width = index_bytes // size
    indices = memoryview(ctypes.string_at(keys + DK_INDICES, index_bytes)).cast(INDEX_TYPES[width])
    raw = ctypes.string_at(keys + DK_INDICES + index_bytes, 24 * nentries)
    entries = [struct.unpack_from("qQ", raw, 24 * e) for e in range(nentries)]
    return size, indices, entries


def probe(indices, mask, h, stop):
    """Slots read along CPython's perturbation sequence for hash h (as an
    unsigned 64-bit value) until stop(index) holds."""
    i, perturb, read = h & mask, h, 1
    while not stop(indices[i]):
        perturb >>= 5
        i = (5 * i + perturb + 1) & mask
        read += 1
    return read


class Tally:
    def __init__(self):
        self.lengths, self.probes, self.comparisons = {}, 0, 0

    def add(self, probes, comparisons):
        self.lengths[probes] = self.lengths.get(probes, 0) + 1
        self.probes += probes
        self.comparisons += comparisons

    def json(self):
        count = sum(self.lengths.values())
        p99 = below = 0
        found = False
        for length in sorted(self.lengths):
            below += self.lengths[length]
            if not found and below >= 0.99 * count:
                p99, found = length, True
        top = max(self.lengths, default=0)
        if p99 == 0 and top != 0:
            p99 = 1
        return {"count": count, "mean_probes": self.probes / count if count else 0.0,
                "mean_comparisons": self.comparisons / count if count else 0.0,
                "p99": p99, "max": top}


def longest_run(full):
    m = len(full)
    if all(full):
        return m
    start = full.index(False)
    best = run = 0
    for k in range(1, m + 1):
        if full[(start + k) % m]:
            run += 1
            best = max(best, run)
        else:
            run = 0
    return best


def run(path):
    global EQ_CALLS
    capacity, hashes, queries = read_case(path)
    d = presized(presize_for(capacity)) if capacity > 8 else {}
    keys = [Key(signed(h), i) for i, h in enumerate(hashes)]
    for i, k in enumerate(keys):
        d[k] = i
    size, indices, entries = layout(d)
    mask = size - 1
    if len(entries) != len(keys):
        raise RuntimeError("the dict has entries of its own")
    hit, miss = Tally(), Tally()
    for i, k in enumerate(keys):
        stored, address = entries[i]
        if address != id(k):
            raise RuntimeError("an entry is not its key's")
        EQ_CALLS = 0
        if Key(k.hash, i) not in d:
            raise RuntimeError("a key was lost")
        hit.add(probe(indices, mask, stored & ((1 << 64) - 1), lambda ix: ix == i), EQ_CALLS)
    for j, h in enumerate(queries):
        q = Key(signed(h), len(keys) + j)
        EQ_CALLS = 0
        if q in d:
            raise RuntimeError("an absent key was found")
        compared = EQ_CALLS
        miss.add(probe(indices, mask, hash(q) & ((1 << 64) - 1), lambda ix: ix < 0), compared)
    full = [indices[s] >= 0 for s in range(size)]
    return {"capacity": size, "keys": len(d), "hit": hit.json(), "miss": miss.json(),
            "longest_run": longest_run(full), "hard_limit": 0}


def main():
    status = 0
    if sys.version_info[:2] != (3, 11):
        print(f"dict_harness: reads CPython 3.11's dict layout, not {sys.version.split()[0]}",
              file=sys.stderr)
        return 2
    for path in sys.argv[1:]:
        try:
            line = json.dumps(run(path))
        except Exception as e:  # one case's failure is reported in its line
            line = json.dumps({"error": f"{type(e).__name__}: {e}"})
            status = 1
        print(line, flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
