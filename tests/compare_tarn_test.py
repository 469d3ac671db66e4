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
                "table models": ["--speed", "--table", "linear,abseil", SAMPLE],
                "a table without its default hasher": ["--hash", "default", "--table",
                                                       "linear,java", "--bits", "12", SAMPLE],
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


class DefaultHashers(unittest.TestCase):
    def test_a_table_without_one_gets_no_configuration(self):
        # linear stands for no real table, so it has no default hasher: its
        # block holds no table at all, not one of no keys, while java's
        # holds every distinct key under java_string.
        args = ["--hash", "default", "--table", "linear,java", "--bits", "12", SAMPLE]
        result = compare_json(*args)
        tables = {t["model"]: t for t in result["tables"]}
        self.assertEqual(tables["linear"]["configs"], [])
        distinct = result["profile"]["distinct_keys"]
        java = tables["java"]["configs"]
        self.assertTrue(java)
        for config in java:
            if config["grown"]:
                self.assertEqual(config["keys"], distinct)
            self.assertTrue(0 < config["keys"] <= distinct)
            self.assertEqual([r["hash"] for r in config["rows"]], ["java_string"])
        text = subprocess.run([COMPARE, "-q", *args], capture_output=True, text=True,
                              check=True).stdout
        linear = text[text.index("Table model linear"):text.index("Table model java")]
        self.assertIn("No function to judge here", linear)
        self.assertNotIn("Capacity", linear)


def standings(result):
    """Each scope's functions from the result's own rows: rows not ok and
    the smallest p / level of any test, as the verdicts test them."""
    names = result["options"]["hashes"]
    scopes = []
    if result["results"]:
        per_row = result["threshold"]["per_row"]
        worst = {f: [0, 0, float("inf")] for f in names}
        for r in result["results"]:
            tests = ([r["collisions_p_value"]] if r["collisions_z"] is not None else []) + \
                    ([r["pairs_p_value"]] if r["pairs_z"] is not None else []) + \
                    ([r["p_value"]] if r["chi_square_dof"] > 0 else [])
            w = worst[r["hash"]]
            w[0] += 1
            w[1] += r["verdict"] != "ok"
            for p in tests:
                w[2] = min(w[2], p / (per_row / len(tests)))
        scopes.append(("occupancy", worst))
    for t in result["tables"] or []:
        level = t["per_row_alpha"] / 4
        worst = {f: [0, 0, float("inf")] for f in names}
        for c in t["configs"]:
            for r in c["rows"]:
                w = worst[r["hash"]]
                w[0] += 1
                w[1] += r["verdict"] != "ok"
                w[2] = min(w[2], r["p_value"] / level)
        scopes.append((t["model"], worst))
    return scopes


class Choice(unittest.TestCase):
    """The choice of each scope made again from the verdicts, p-values and
    speeds in the same JSON."""

    def check(self, result):
        speed = result["speed"]
        ns = {s["hash"]: s for s in speed["results"]} if speed and speed["sample_keys"] else None
        names = result["options"]["hashes"]
        scopes = standings(result)
        self.assertEqual([c["scope"] for c in result["choices"]], [s for s, _ in scopes])
        for (scope, worst), choice in zip(scopes, result["choices"]):
            for f in choice["functions"]:
                rows, not_ok, ratio = worst[f["hash"]]
                self.assertEqual((f["rows"], f["not_ok"]), (rows, not_ok), scope)
                # The verdicts are not ok exactly where some test is past its level.
                self.assertEqual(ratio < 1, not_ok > 0, (scope, f))
                if ratio != float("inf"):
                    self.assertAlmostEqual(f["worst_p"] / f["worst_level"], ratio, delta=1e-9 * ratio)
            ok = [f for f in names if worst[f][1] == 0]
            if not ok:
                key = lambda f: (worst[f][1], -worst[f][2], ns[f]["ns_per_key"] if ns else 0)
                self.assertEqual(choice["by"], "nearest", scope)
                self.assertEqual(choice["chosen"], sorted(names, key=key)[0], scope)
            elif ns is None:
                self.assertEqual((choice["by"], choice["chosen"]), ("ok, no speed", None), scope)
            else:
                fastest = sorted(ok, key=lambda f: ns[f]["ns_per_key"])
                self.assertEqual(choice["by"], "fastest ok", scope)
                self.assertEqual(choice["chosen"], fastest[0], scope)
                self.assertEqual(choice["runner_up"], fastest[1] if len(ok) > 1 else None)
                if len(ok) > 1:
                    a, b = (ns[f]["rounds_ns_per_key"] for f in fastest[:2])
                    faster = sum(x < y for x, y in zip(a, b))
                    self.assertEqual(choice["rounds_faster"], faster, scope)
                    self.assertEqual(choice["within_noise"], faster < speed["rounds"], scope)
        return {c["scope"]: c["by"] for c in result["choices"]}

    def test_choices_follow_their_figures(self):
        every = self.check(compare_json("--speed", "--hash", "all", "--table", "all", SAMPLE))
        self.assertEqual(every["linear"], "fastest ok")
        # abseil reads its tags from the top 7 bits of a 64-bit hash, which a
        # zero-widened 32-bit result leaves 0: no 32-bit function is ok there.
        narrow = self.check(compare_json("--speed", "--hash", "tarn,XXH32", "--table", "abseil",
                                         SAMPLE))
        self.assertEqual(narrow["abseil"], "nearest")
        unsped = self.check(compare_json("--table", "linear", SAMPLE))
        self.assertEqual(unsped, {"occupancy": "ok, no speed", "linear": "ok, no speed"})
        with tempfile.NamedTemporaryFile(suffix=".txt") as same:
            same.write(b"one key\n" * 5000)
            same.flush()
            # Every line in one slot: no function is ok in any row.
            one = self.check(compare_json("--speed", "--all-lines", "--bits", "8,12", same.name))
            self.assertEqual(one, {"occupancy": "nearest"})


def on_terminal(args, columns):
    """tarn-compare's standard output on a terminal of `columns` columns."""
    import fcntl
    import struct
    import termios
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, columns, 0, 0))
    proc = subprocess.Popen([COMPARE, "-q", *args], stdout=slave, stderr=subprocess.PIPE)
    os.close(slave)
    text = b""
    try:
        while True:
            chunk = os.read(master, 65536)
            if not chunk:
                break
            text += chunk
    except OSError:  # the terminal closed with the program
        pass
    os.close(master)
    proc.wait()
    proc.stderr.close()
    return proc.returncode, text.decode().replace("\r\n", "\n")


class TerminalWidth(unittest.TestCase):
    ARGS = ["--hash", "all", "--table", "all", SAMPLE]

    def test_report_fits_the_terminal_and_a_pipe_keeps_the_full_rows(self):
        full = subprocess.run([COMPARE, "-q", *self.ARGS], capture_output=True, text=True,
                              check=True).stdout
        wide = subprocess.run([COMPARE, "-q", "--wide", *self.ARGS], capture_output=True,
                              text=True, check=True).stdout
        self.assertEqual(full, wide)
        self.assertGreater(max(len(l) for l in full.splitlines()), 200)
        for columns in (80, 120):
            status, text = on_terminal(self.ARGS, columns)
            self.assertEqual(status, 0)
            lines = text.splitlines()
            self.assertLessEqual(max(len(l) for l in lines), columns, columns)
            # Folded, not cut: every word and figure is still there.
            self.assertEqual(set(text.split()), set(full.split()), columns)
            asked = subprocess.run([COMPARE, "-q", "--width", str(columns), *self.ARGS],
                                   capture_output=True, text=True, check=True).stdout
            self.assertEqual(asked, text)
        status, text = on_terminal(["--wide", *self.ARGS], 80)
        self.assertEqual((status, text), (0, full))

    def test_help_fits_80_columns(self):
        for program in ([], ["merge"], ["ideal"]):
            text = subprocess.run([COMPARE, *program, "--help"], capture_output=True,
                                  text=True, check=True).stdout
            self.assertLessEqual(max(len(l) for l in text.splitlines()), 80, program)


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
