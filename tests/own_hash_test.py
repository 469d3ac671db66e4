#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The user's own functions: a copy of a built-in loaded with --hash-lib, and
the same hashes written to a file for --hash-values, are judged exactly as
the built-in is (rows, table models, threads, parts merged); their errors;
and the README's examples, run as written.

Usage: own_hash_test.py TARN_COMPARE SOURCE_DIR [SANITIZED]
(SANITIZED 1: the program is built with sanitizers, whose shadow memory is
resident too, so that its peak is not compared with its figure)
"""
import ctypes
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

COMPARE, SOURCE = sys.argv[1:3]
SANITIZED = sys.argv[3:4] == ["1"]
SAMPLE = os.path.join(SOURCE, "samples", "keys.txt")
MAX_KEY = 1048577  # the longest line that is a key

# Copies of two built-ins, through the C ABI that --hash-lib loads.
COPIES_C = r"""
#include <stddef.h>
#include <stdint.h>
#include <xxhash.h>
uint32_t own_xxh32(const void *p, size_t n) { return XXH32(p, n, 0); }
uint64_t own_xxh64(const void *p, size_t n) { return XXH64(p, n, 0); }
"""


def run(*args, check=True):
    return subprocess.run([COMPARE, "-q", *args], capture_output=True, check=check)


def keys_of(path):
    """Each line's key under Tarn's line rules, None for an empty or
    over-long line; bytes after the last line feed are no line."""
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")[:-1]
    keys = []
    for line in lines:
        if line.endswith(b"\r") and len(line) <= MAX_KEY + 1:
            line = line[:-1]
        keys.append(line if 1 <= len(line) <= MAX_KEY else None)
    return keys


class Own(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tarn-own-")
        d = cls.dir
        with open(os.path.join(d, "copies.c"), "w") as f:
            f.write(COPIES_C)
        cls.lib = os.path.join(d, "libcopies.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", cls.lib,
                        os.path.join(d, "copies.c"), "-lxxhash"], check=True)
        # The sample with what is not a key: a repeat, an empty line, a CRLF
        # line, an over-long line, and bytes after the last line feed.
        with open(SAMPLE, "rb") as f:
            sample = f.read()
        cls.keys = os.path.join(d, "keys.txt")
        with open(cls.keys, "wb") as f:
            f.write(sample + sample.split(b"\n")[0] + b"\n\ncarriage\r\n" +
                    b"x" * (MAX_KEY + 1) + b"\nrepeat\nno line feed")
        lib = ctypes.CDLL(cls.lib)
        lib.own_xxh32.restype = ctypes.c_uint32
        lib.own_xxh64.restype = ctypes.c_uint64
        for f in (lib.own_xxh32, lib.own_xxh64):
            f.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
        cls.xxh32, cls.xxh64 = lib.own_xxh32, lib.own_xxh64
        cls.values32 = cls.write_values(cls.keys, "v32.txt",
                                        lambda k: hex(lib.own_xxh32(k, len(k))))
        cls.values64 = cls.write_values(cls.keys, "v64.txt",
                                        lambda k: str(lib.own_xxh64(k, len(k))))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    @classmethod
    def write_values(cls, keys, name, value):
        path = os.path.join(cls.dir, name)
        with open(path, "w") as f:
            for k in keys_of(keys):
                f.write((value(k) if k is not None else "") + "\n")
        return path

    def judged(self, args, name=None):
        """The JSON less its run, the own function named `name` renamed to
        the built-in it copies, and without where it came from."""
        text = run("--json", *args).stdout.decode()
        if name is not None:
            own, builtin = name
            self.assertIn(f'"{own}"', text)
            text = text.replace(f'"{own}"', f'"{builtin}"')
        doc = json.loads(text)
        del doc["run"]
        origins = doc["options"].pop("hash_origins", None)
        if name is not None:
            self.assertEqual(len(origins), len(doc["options"]["hashes"]))
        return doc

    def test_copies_are_judged_as_the_builtins(self):
        v32, v64, lib = self.values32, self.values64, self.lib
        cases = [  # the built-in, its copy, the name it gets
            ("XXH32", ["--hash-lib", f"{lib}:own_xxh32:32"], "own_xxh32"),
            ("XXH64", ["--hash-lib", f"{lib}:own_xxh64:64"], "own_xxh64"),
            ("XXH32", ["--hash-values", v32], "v32"),
            ("XXH64", ["--hash-values", f"{v64}:64"], "v64"),
            ("XXH32", ["--hash-values", f"mine={v32}"], "mine"),
        ]
        for builtin, own, name in cases:
            for extra in (["--table", "all"], ["--all-lines", "--bits", "0,4,12-16"]):
                with self.subTest(own=own, extra=extra):
                    want = self.judged(["--hash", builtin, *extra, self.keys])
                    got = self.judged([*own, *extra, self.keys], (name, builtin))
                    self.assertEqual(got, want)

    def test_origins_and_speed_in_the_json(self):
        doc = json.loads(run("--json", "--speed", "--hash", "XXH32", "--hash-lib",
                             f"{self.lib}:own_xxh32:32", SAMPLE).stdout)
        self.assertEqual(doc["options"]["hashes"], ["XXH32", "own_xxh32"])
        self.assertEqual(doc["options"]["hash_origins"],
                         [None, {"library": self.lib, "symbol": "own_xxh32"}])
        self.assertEqual([r["hash"] for r in doc["speed"]["results"]], ["XXH32", "own_xxh32"])
        self.assertTrue(all(r["ns_per_key"] > 0 for r in doc["speed"]["results"]))
        try:
            import jsonschema
        except ImportError:
            return
        with open(os.path.join(SOURCE, "doc", "tarn-compare.schema.json")) as f:
            schema = json.load(f)
        jsonschema.validate(doc, schema)
        jsonschema.validate(json.loads(run("--json", "--hash-values", self.values32,
                                           self.keys).stdout), schema)

    def test_values_follow_their_keys_on_threads_and_in_parts(self):
        # Over four of the scan's 4 MiB ranges, so that several threads
        # read and settle; each key twice, the second time far from the first.
        keys = os.path.join(self.dir, "big.txt")
        with open(keys, "wb") as f:
            for _ in range(2):
                f.write(b"".join(b"%d-%x\n" % (i, i * 7919) for i in range(1_100_000)))
        values = self.write_values(keys, "big-values.txt",
                                   lambda k: str(self.xxh32(k, len(k))))
        want = self.judged(["--hash", "XXH32", "-j", "4", keys])
        got = self.judged(["--hash-values", values, "-j", "4", keys], ("big-values", "XXH32"))
        self.assertEqual(got, want)

        def merged(args, name=None):
            parts = []
            for k in (1, 2, 3):
                path = os.path.join(self.dir, f"part{k}-{name}.json")
                with open(path, "wb") as f:
                    f.write(run("--json", "--part", f"{k}/3", *args, keys).stdout)
                parts.append(path)
            out = subprocess.run([COMPARE, "merge", "--json", *parts], capture_output=True,
                                 check=True).stdout.decode()
            if name:
                out = out.replace(f'"{name}"', '"XXH32"')
            doc = json.loads(out)
            del doc["run"]
            doc["options"].pop("hash_origins", None)
            return doc

        self.assertEqual(merged(["--hash-values", values], "big-values"),
                         merged(["--hash", "XXH32"]))

        # The pairs are in the figure stated before the scan: the peak keeps
        # within it (measured in a process of its own, whose children are
        # only this run).
        if SANITIZED:
            return
        peak = subprocess.run(
            [sys.executable, "-c", "import resource, subprocess, sys; "
             "out = subprocess.run(sys.argv[1:], capture_output=True, check=True).stdout; "
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024); "
             "sys.stdout.flush(); sys.stdout.buffer.write(out)",
             COMPARE, "-q", "--json", "--hash-values", values, "-j", "4", keys],
            capture_output=True, check=True).stdout.split(b"\n", 1)
        figure = json.loads(peak[1])["run"]["memory_bytes"]
        self.assertLessEqual(int(peak[0]), figure)

        # A part's pairs are sized for its keys: the values add less than
        # half of what they add to the whole run.
        def figure_of(*args):
            return json.loads(run("--json", *args, keys).stdout)["run"]["memory_bytes"]

        whole = figure_of("--hash-values", values) - figure_of("--hash", "XXH32")
        part = (figure_of("--hash-values", values, "--part", "1/3") -
                figure_of("--hash", "XXH32", "--part", "1/3"))
        self.assertGreater(whole, 16 * 2_200_000)
        self.assertLess(part, whole / 2)

    def test_parts_must_agree_on_the_origin(self):
        parts = []
        for k, own in ((1, ["--hash-values", f"mine={self.values32}"]),
                       (2, ["--hash-lib", f"mine={self.lib}:own_xxh32:32"])):
            path = os.path.join(self.dir, f"origin-part{k}.json")
            with open(path, "wb") as f:
                f.write(run("--json", "--part", f"{k}/2", *own, self.keys).stdout)
            parts.append(path)
        merge = subprocess.run([COMPARE, "merge", "--json", *parts], capture_output=True)
        self.assertEqual(merge.returncode, 1)
        self.assertIn(b"another run", merge.stderr)

    def test_errors(self):
        d, lib, keys = self.dir, self.lib, self.keys
        with open(self.values32) as f:
            lines = f.read().split("\n")[:-1]
        n = len(lines)

        def values(name, edit):
            path = os.path.join(d, name)
            with open(path, "w") as f:
                f.write("".join(l + "\n" for l in edit(list(lines))))
            return path

        def put(i, text):
            return lambda ls: ls[:i] + [text] + ls[i + 1:]

        first = keys_of(keys)[0]
        repeat = next(i for i, k in enumerate(keys_of(keys)) if k == first and i > 0)
        cases = [  # arguments, what the one line says
            (["--hash-lib", f"{d}/absent.so:f:32"], "cannot load"),
            (["--hash-lib", f"{lib}:absent:32"], "has no symbol 'absent'"),
            (["--hash-lib", f"{lib}:own_xxh32:16"], "the width is 32 or 64"),
            (["--hash-lib", f"{lib}:own_xxh32"], "says no width"),
            (["--hash-lib", f"{lib}:32"], "names no symbol"),
            (["--hash-lib", f"XXH32={lib}:own_xxh32:32"], "the name 'XXH32' is taken"),
            (["--hash-values", f"{self.values32}:48"], "the width is 32 or 64"),
            (["--hash-values", values("short", lambda ls: ls[:-1])],
             f"has {n - 1} lines, the input {n}"),
            (["--hash-values", values("long", lambda ls: ls + ["0x1"])],
             f"has {n + 1} lines, the input {n}"),
            (["--hash-values", values("malformed", put(2, "0xfeeg"))], "line 3: '0xfeeg' is not"),
            (["--hash-values", values("negative", put(4, "-5"))], "line 5: '-5' is not"),
            (["--hash-values", values("empty", put(6, " "))], "line 7: no value"),
            (["--hash-values", values("wide", put(3, "0x100000000"))],
             "line 4: '0x100000000' is wider than 32 bits"),
            (["--hash-values", values("wider", put(3, str(2**64))) + ":64"],
             f"line 4: '{2**64}' is wider than 64 bits"),
            (["--hash-values", values("twice", put(repeat, "7"))],
             f"lines 1 and {repeat + 1}: one key given two values"),
            (["--hash-values", self.values32, "--speed"], "--speed cannot time"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                got = run(*args, keys, check=False)
                self.assertEqual(got.returncode, 2)
                self.assertEqual(got.stdout, b"")
                err = got.stderr.decode()
                self.assertEqual(err.count("\n"), 1, err)
                self.assertIn(message, err)
        with open(keys, "rb") as f:
            got = subprocess.run([COMPARE, "-q", "--hash-values", self.values32, "-"],
                                 stdin=f, capture_output=True)
        self.assertEqual((got.returncode, got.stderr.count(b"\n")), (2, 1))
        self.assertIn(b"not standard input", got.stderr)

    def test_readme_examples(self):
        """Each example in the README, written to its files and run as
        written, in a folder of its own with the sample as words.txt; the
        values the Python and Java ones write are those of the built-ins
        they are (zlib's CRC-32, Java's String.hashCode)."""
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        blocks = re.findall(r"<!-- example (\S+) -->\n```[a-z]*\n(.*?)```", readme, re.S)
        scripts = {n.removesuffix(".sh"): text for n, text in blocks if n.endswith(".sh")}
        self.assertEqual(sorted(scripts), ["c", "java", "python", "rust"])
        # The man page shows the same examples, line for line.
        if shutil.which("groff") is not None:
            page = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=300n",
                                   os.path.join(SOURCE, "doc", "tarn-compare.1")],
                                  capture_output=True, text=True, check=True).stdout
            shown = [l.strip() for l in page.splitlines() if l.strip()]
            for name, text in blocks:
                want = [l.strip() for l in text.splitlines() if l.strip()]
                self.assertTrue(any(shown[i:i + len(want)] == want for i in range(len(shown))),
                                f"the man page lacks the README's {name}")
        tools = {"c": "cc", "python": "python3", "java": "javac", "rust": "cargo"}
        builtins = {"python": ("crc32", "CRC32_4slice"), "java": ("hashcode", "java_string")}
        env = dict(os.environ, PATH=os.path.dirname(os.path.abspath(COMPARE)) + os.pathsep +
                   os.environ["PATH"])
        for lang, script in scripts.items():
            with self.subTest(lang=lang):
                if shutil.which(tools[lang]) is None:
                    self.skipTest(f"{tools[lang]} is not installed")
                work = tempfile.mkdtemp(dir=self.dir)
                words = os.path.join(work, "words.txt")
                shutil.copy(SAMPLE, words)
                for name, text in blocks:
                    if not name.endswith(".sh"):
                        os.makedirs(os.path.dirname(os.path.join(work, name)), exist_ok=True)
                        with open(os.path.join(work, name), "w") as f:
                            f.write(text)
                out = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=work,
                                     env=env, capture_output=True, text=True)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertIn("verdict", out.stdout)
                if lang in builtins:
                    stem, builtin = builtins[lang]
                    want = self.judged(["--hash", builtin, words])
                    got = self.judged(["--hash-values", os.path.join(work, stem + ".txt"),
                                       words], (stem, builtin))
                    self.assertEqual(got, want)

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
