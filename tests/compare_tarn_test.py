#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""tarn-compare end to end: Tarn's report lines from its JSON, the JSON
against its schema, standard input, and progress only on a terminal.

Usage: compare_tarn_test.py TARN TARN_COMPARE SOURCE_DIR
"""
import json
import os
import pty
import subprocess
import sys
import tempfile
import time
import unittest

TARN, COMPARE, SOURCE = sys.argv[1:4]
SAMPLE = os.path.join(SOURCE, "samples", "keys.txt")
SCHEMA = os.path.join(SOURCE, "doc", "tarn-compare.schema.json")

LABELS = {"FNV1A_Brisvalen": "FNV1A_Brisvalen", "FNV1A_CalderwispTRIADii":
          "FNV1A_CalderwispTRIADii", "CRC32C2_8slice": "CRC32C2_8slice"}


def compare_json(*args, stdin=None):
    run = subprocess.run([COMPARE, "-q", "--json", *args], input=stdin,
                         capture_output=True, check=True)
    return json.loads(run.stdout)


def field(value, offset):
    # Tarn's fixed field: 26 characters of zero-padded grouped digits, shown
    # from an offset.
    return format(value, "026,")[offset:]


def tarn_line(row):
    slots, free = row["slots"], row["free"]
    return (f"{row['hash']:<24}: Keys = {field(row['keys'], 0)}; "
            f"{field(row['largest_slots'], 15)} x MAXcollisionsAtSomeSlots = "
            f"{field(row['largest'], 13)}; HASHfreeSLOTS = {field(free, 13)}; "
            f"HashUtilization = {field((slots - free) * 100 // slots, 23)}%; "
            f"Collisions = {field(row['collisions'], 13)}")


class TarnLines(unittest.TestCase):
    def check_file(self, path):
        bits = [0, 8, 16, 20]
        result = compare_json("--all-lines", "--hash", "tarn", "--bits",
                              ",".join(map(str, bits)), path)
        for b in bits:
            tarn = subprocess.run([TARN, path, str(b)], capture_output=True,
                                  text=True).stdout.splitlines()
            want = [l for l in tarn if l.split(" ")[0] in LABELS]
            got = [tarn_line(r) for r in result["results"]
                   if r["bits"] == b and r["bits_from"] == "low"]
            self.assertEqual(len(want), 3, tarn)
            self.assertEqual(got, want, f"{path} at {b} bits")

    def test_sample(self):
        self.check_file(SAMPLE)

    def test_crlf_file(self):
        data = open(SAMPLE, "rb").read().replace(b"\n", b"\r\n")
        # Lines that are not keys too: empty ones, a lone CR, no final LF.
        data += b"\n\r\n\r\r\nlast line without a line feed"
        with tempfile.NamedTemporaryFile(suffix=".txt") as f:
            f.write(data)
            f.flush()
            self.check_file(f.name)


try:
    import jsonschema
except ImportError:
    jsonschema = None


class JsonSchema(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if jsonschema is None:
            raise unittest.SkipTest("python3-jsonschema is not installed")
        cls.validator = jsonschema.Draft202012Validator(json.load(open(SCHEMA)))

    def test_runs_validate(self):
        with tempfile.NamedTemporaryFile(suffix=".txt") as empty:
            runs = {
                "default": [SAMPLE],
                "speed, all functions": ["--speed", "--hash", "all", "--bits", "10,14", SAMPLE],
                "all lines": ["--all-lines", "--bits", "0-3", SAMPLE],
                "default hashers in tables": ["--hash", "XXH32,default", "--table",
                                              "java,abseil-old", "--bits", "12", SAMPLE],
                "a part of 64-bit functions": ["--hash", "XXH64,XXH32", "--part", "1/2",
                                               SAMPLE],
                "empty file": ["--speed", empty.name],
            }
            for what, args in runs.items():
                result = compare_json(*args)
                errors = [e.message for e in self.validator.iter_errors(result)]
                self.assertEqual(errors, [], what)

    def test_standard_input_equals_the_file(self):
        data = open(SAMPLE, "rb").read()
        piped = compare_json("--bits", "12,16", "-", stdin=data)
        named = compare_json("--bits", "12,16", SAMPLE)
        self.assertEqual(piped["input"]["path"], "-")
        self.assertEqual(piped["input"]["bytes"], len(data))
        self.assertEqual(piped["profile"], named["profile"])
        self.assertEqual(piped["results"], named["results"])


class Progress(unittest.TestCase):
    def run_slowly(self, stderr_is_terminal):
        """Feeds 12 MB through a pipe over about 2.4 s: the line is drawn
        only once a run has lasted 1 s, and a loaded machine may start the
        program late."""
        master = slave = None
        if stderr_is_terminal:
            master, slave = pty.openpty()
            err = slave
        else:
            err = subprocess.PIPE
        proc = subprocess.Popen([COMPARE, "--all-lines", "--bits", "8", "-"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=err)
        line = b"0123456789abcdef0123456789abcdef\n" * 31775  # about 1 MB
        for _ in range(12):
            proc.stdin.write(line)
            proc.stdin.flush()
            time.sleep(0.2)
        proc.stdin.close()
        out = proc.stdout.read()
        proc.wait()
        if stderr_is_terminal:
            os.close(slave)
            text = b""
            try:
                while True:
                    chunk = os.read(master, 65536)
                    if not chunk:
                        break
                    text += chunk
            except OSError:
                pass
            os.close(master)
        else:
            text = proc.stderr.read()
        self.assertEqual(proc.returncode, 0)
        return out, text

    def test_on_a_terminal(self):
        out, err = self.run_slowly(True)
        self.assertIn(b"\rreading ", err)
        self.assertIn(b"MB/s", err)
        self.assertNotIn(b"read ", out)  # never mixed into the result
        self.assertTrue(out.startswith(b"tarn-compare "), out[:200])

    def test_not_on_a_pipe(self):
        out, err = self.run_slowly(False)
        self.assertNotIn(b"\r", err)
        self.assertEqual(err.count(b"\n"), 1, err)  # the memory line alone


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
