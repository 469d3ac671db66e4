# SPDX-License-Identifier: MIT
"""Tests of tools/tarn-ideal, the wrapper over tarn-compare's ideal mode: its
command line, its table on a saved report and on reports across the range
Tarn can print, z against exact arithmetic, and failures.

  tarn_ideal_test.py TARN_COMPARE
"""
import fractions
import math
import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "tools", "tarn-ideal")
REPORT = os.path.join(HERE, "data", "wamerican-20.txt")
COMPARE = None  # set from the command line


def run_ideal(*args, stdin=None, **options):
    env = dict(os.environ, TARN_COMPARE=COMPARE)
    return subprocess.run([SCRIPT, *args], input=stdin, capture_output=True, text=True,
                          env=env, **options)


def column(value, digits):
    """The last `digits` digits of value, zero-padded and grouped, as Tarn
    prints its statistics columns."""
    plain = f"{value:020d}"[-digits:]
    head = len(plain) % 3 or 3
    groups = [plain[:head]] + [plain[i:i + 3] for i in range(head, len(plain), 3)]
    return ",".join(groups)


NAMES = ["FNV1A_Brisvalen", "FNV1A_CalderwispTRIADii", "CRC32C2_8slice"]


def tarn_report(keys, slots, max_slots, max_count, free, collisions):
    """A Tarn report with the same figures on all three lines, in Tarn's own
    format: counters, collisions and the number of slots at the maximum
    wrap modulo 2^32 and show their last nine or ten digits."""
    wrap = 1 << 32
    lines = ["Tarn - [CR]LF lines hasher, r.1 Written by the Tarn developers.",
             f"Keys vs Slots ratio: {keys // slots:,}:1 or {keys:,}:{slots:,}"]
    for name in NAMES:
        lines.append(
            f"{name:<24}: Keys = {column(keys, 20)}; "
            f"{column(max_slots % wrap, 9)} x MAXcollisionsAtSomeSlots = "
            f"{column(max_count % wrap, 10)}; HASHfreeSLOTS = {column(free, 10)}; "
            f"HashUtilization = {column((slots - free) * 100 // slots, 3)}%; "
            f"Collisions = {column(collisions % wrap, 10)}")
    lines += ["Physical Lines: 1", "Shortest Line : 1", "Longest Line  : 1",
              "Performance: 1.000 bytes per clock"]
    return "".join(line + "\n" for line in lines)


def ideal_line(text):
    """The printed ideal figures: free slots, utilisation, collisions, largest."""
    m = re.search(r"free slots ([\d,.]+), utilisation ([\d.]+)%, collisions "
                  r"([\d,.]+), largest count (?:about )?([\d,.]+)", text)
    return tuple(float(g.replace(",", "")) for g in m.groups())


def rows(text):
    return [line.split() for line in text.splitlines()
            if line.split()[:1] and line.split()[0] in NAMES]


def exact_collisions(keys, slots):
    """Mean and variance of the collisions of a random hash, in fractions:
    q1 = (1 - 1/m)^n, q2 = (1 - 2/m)^n, E = n - m (1 - q1),
    Var = m (m - 1) q2 + m q1 - m^2 q1^2."""
    q1 = (1 - fractions.Fraction(1, slots)) ** keys
    q2 = (1 - fractions.Fraction(2, slots)) ** keys
    mean = keys - slots * (1 - q1)
    variance = slots * (slots - 1) * q2 + slots * q1 - slots * slots * q1 * q1
    return mean, variance


class Table(unittest.TestCase):
    def test_saved_report_from_file_stdin_and_dash(self):
        from_file = run_ideal(REPORT)
        self.assertEqual(from_file.returncode, 0, from_file.stderr)
        with open(REPORT) as f:
            text = f.read()
        self.assertEqual(run_ideal(stdin=text).stdout, from_file.stdout)
        self.assertEqual(run_ideal("-", stdin=text).stdout, from_file.stdout)
        crlf = text.replace("\n", "\r\n")
        self.assertEqual(run_ideal(stdin=crlf).stdout, from_file.stdout)
        out = from_file.stdout
        self.assertIn("Ideal random hash for 104,334 keys in 1,048,576 slots", out)
        self.assertEqual(ideal_line(out), (949265, 9.47, 5023, 4.1))
        self.assertRegex(out, r"CRC32C2_8slice +949,071 +-0\.02% +4,829 +-3\.86% +4 ")
        self.assertEqual([row[0] for row in rows(out)], NAMES)
        self.assertEqual(from_file.stderr, "")

    CASES = [
        # name, keys, slots, max_slots, max_count, free, collisions
        ("no keys", 0, 1 << 16, 1 << 16, 0, 1 << 16, 0),
        ("1 slot, 1 key", 1, 1, 1, 1, 0, 0),
        ("1 slot, 746 keys", 746, 1, 1, 746, 0, 745),
        ("1 slot, 10^9 keys", 10**9, 1, 1, 10**9, 0, 10**9 - 1),
        ("2 slots, 1,492 keys", 1492, 2, 1, 760, 0, 1490),
        ("16 slots, 20,000 keys", 20000, 16, 1, 1330, 0, 19984),
        ("2^31 slots, 10 keys", 10, 1 << 31, 10, 1, (1 << 31) - 10, 0),
        ("2^31 slots, 10^9 keys", 10**9, 1 << 31, 3, 10, 1348000000, 200516352),
        ("2^31 slots, 2^64 - 1 keys", (1 << 64) - 1, 1 << 31, 1, 8590510100, 0,
         (1 << 64) - 1 - (1 << 31)),
        ("1 slot, 2^64 - 1 keys", (1 << 64) - 1, 1, 1, (1 << 64) - 1, 0,
         (1 << 64) - 2),
    ]

    def test_every_report_tarn_can_print_gives_a_comparison(self):
        for name, keys, slots, *figures in self.CASES:
            with self.subTest(name):
                result = run_ideal(stdin=tarn_report(keys, slots, *figures))
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                text = result.stdout
                self.assertIn(f"Ideal random hash for {keys:,} key{'s' * (keys != 1)} in "
                              f"{slots:,} slot{'s' * (slots != 1)}:\n", text)
                if keys > 1 << 53 and slots > 1:
                    self.assertIn("not computed", text)  # past the statistics' range
                else:
                    free, utilisation, collisions, largest = ideal_line(text)
                    self.assertTrue(0 <= free <= slots and 0 <= utilisation <= 100)
                    self.assertGreaterEqual(largest, -(-keys // slots))
                self.assertEqual(len(rows(text)), 3)

    def test_one_slot_holds_every_key(self):
        text = run_ideal(stdin=tarn_report(746, 1, 1, 746, 0, 745)).stdout
        self.assertIn("Ideal random hash for 746 keys in 1 slot:\n", text)
        self.assertEqual(ideal_line(text), (0, 100, 745, 746))
        # No free slot to expect: the free-slot column is a difference in
        # slots, the collision column still a share of 745; the count is
        # certain, so z is not shown.
        self.assertEqual(rows(text)[-1][1:8], ["0", "+0.00", "745", "+0.00%", "746", "-", "ok"])

    def test_hardly_a_collision_to_expect(self):
        text = run_ideal(stdin=tarn_report(10, 1 << 31, 10, 1, (1 << 31) - 10, 0)).stdout
        self.assertEqual(rows(text)[-1][1:5], ["2,147,483,638", "+0.00%", "0", "-0.00"])
        text = run_ideal(stdin=tarn_report(3, 4, 1, 2, 2, 1)).stdout
        # 0.6875 collisions expected, one found; 1.6875 free slots, two found.
        self.assertEqual(rows(text)[-1][1:5], ["2", "+18.52%", "1", "+0.31"])

    def test_exact_counts_print_every_digit_and_wrapped_ones_are_not_compared(self):
        text = run_ideal(stdin=tarn_report((1 << 64) - 1, 1, 1, (1 << 64) - 1, 0,
                                           (1 << 64) - 2)).stdout
        self.assertIn("collisions 18,446,744,073,709,551,614, "
                      "largest count 18,446,744,073,709,551,615", text)
        self.assertIn("modulo 2^32", text)
        self.assertEqual(rows(text)[-1][4:], ["n/a", "4,294,967,295", "n/a", "n/a"])

    def test_z_against_exact_arithmetic_and_the_verdict(self):
        # (keys, slots, collisions found): z = (c - E) / sd from fractions.
        for keys, slots, found in [(3, 4, 1), (300, 1024, 60), (5000, 4096, 1700),
                                   (20000, 65536, 2800)]:
            with self.subTest(keys=keys, slots=slots, found=found):
                mean, variance = exact_collisions(keys, slots)
                z = (found - float(mean)) / math.sqrt(variance)
                free = found + slots - keys
                text = run_ideal(stdin=tarn_report(keys, slots, 1, 5, free, found)).stdout
                self.assertEqual(rows(text)[0][6], f"{z:+.2f}")
        # Far more or far fewer collisions than the random hash's 2,827.
        for found, verdict in [(2827, "ok"), (3400, "worse than random"),
                               (2300, "better than random")]:
            with self.subTest(found=found):
                text = run_ideal(stdin=tarn_report(20000, 65536, 1, 5,
                                                   found + 65536 - 20000, found)).stdout
                self.assertEqual(" ".join(rows(text)[0][7:]), verdict)


class WholeReports(unittest.TestCase):
    """Only whole reports are compared, each against its own keys and slots;
    a report cut short anywhere, or one whose start is missing, fails the
    run with one line and nothing on standard output."""

    def assert_refused(self, text, message):
        result = run_ideal(stdin=text)
        self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
        self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
        self.assertIn(message, result.stderr)

    def test_a_report_cut_short_anywhere(self):
        with open(REPORT) as f:
            lines = f.read().splitlines(keepends=True)
        ratio = next(i for i, line in enumerate(lines) if line.startswith("Keys vs Slots"))
        for kept in range(1, len(lines)):
            with self.subTest(head_lines=kept):
                self.assert_refused("".join(lines[:kept]),
                                    "no Tarn report found" if kept <= ratio else
                                    f"the Tarn report at line {ratio + 1} is not whole")
        whole = "".join(lines)
        # Cut inside a line: a statistics line, the Performance line.
        for cut in (whole.index("CRC32C2_8slice  "), whole.index(" bytes per clock") + 3):
            with self.subTest(head_bytes=cut):
                self.assert_refused(whole[:cut], "is not whole: the text ends after")
        for dropped in range(ratio + 1, len(lines)):
            with self.subTest(without_line=dropped + 1):
                self.assert_refused("".join(lines[:dropped] + lines[dropped + 1:]),
                                    "is not whole")
        for start in range(ratio + 1, len(lines)):
            with self.subTest(tail_from=start + 1):
                self.assert_refused("".join(lines[start:]),
                                    "whose 'Keys vs Slots ratio' line is missing")
        # A line without its line end is cut short only where it is not whole.
        self.assertEqual(run_ideal(stdin=whole.rstrip("\n")).returncode, 0)

    def test_each_report_against_its_own_keys_and_slots(self):
        with open(REPORT) as f:
            saved = f.read()
        small = tarn_report(20000, 65536, 1, 5, 48397, 2861)
        alone = [run_ideal(stdin=text) for text in (small, saved)]
        both = run_ideal(stdin=small + saved)
        self.assertEqual((both.returncode, both.stderr), (0, ""))
        self.assertEqual(both.stdout, alone[0].stdout + "\n" + alone[1].stdout)
        self.assertEqual([row[7:] for row in rows(both.stdout)], [["ok"]] * 6)

    def test_a_second_report_cut_short_or_a_row_from_another(self):
        first = tarn_report(20000, 65536, 1, 5, 48397, 2861)
        second = tarn_report(104334, 1 << 20, 3, 4, 949394, 5152).splitlines(keepends=True)
        start = len(first.splitlines()) + 2  # the second's ratio line
        # Cut, then another run's start-up line or straight into another report.
        for after, message in [(first, "at line {}, which is not part of it"),
                               (first.split("\n", 1)[1], "where another begins at line {}")]:
            self.assert_refused(first + "".join(second[:4]) + after,
                                f"the Tarn report at line {start} is not whole: it ends after "
                                f"2 of its 3 statistics lines, " + message.format(start + 3))
        mixed = first.replace(first.splitlines()[3], second[3].rstrip("\n"))
        self.assert_refused(mixed, "its FNV1A_CalderwispTRIADii line counts 104,334 keys "
                                   "where its ratio line counts 20,000")


class Failures(unittest.TestCase):
    """One line on standard error, never a traceback: status 2 for a usage
    error, a REPORT that cannot be opened included (as tarn-compare's FILE),
    1 for a failed run."""

    def test_statuses(self):
        with tempfile.TemporaryDirectory() as folder:
            missing = os.path.join(folder, "none.txt")
            unreadable = os.path.join(folder, "unreadable.txt")
            with open(unreadable, "w") as f:
                f.write("Keys vs Slots ratio: 1:1 or 1:1\n")
            os.chmod(unreadable, 0)
            malformed = os.path.join(folder, "malformed.txt")
            with open(malformed, "w") as f:
                f.write("hello\n")
            directory = os.open(folder, os.O_RDONLY)
            self.addCleanup(os.close, directory)
            cases = [
                # name, arguments, standard input, status, the message
                ("missing", [missing], "",
                 2, f"cannot open {missing}: No such file or directory"),
                ("a directory", [folder], "", 2, f"{folder} is a directory"),
                ("standard input a directory", [], directory,
                 2, "standard input is a directory"),
                ("unreadable", [unreadable], "",
                 2, f"cannot open {unreadable}: Permission denied"),
                ("two files", [REPORT, REPORT], "", 2, "not expected"),
                ("malformed", [malformed], "", 1, f"no Tarn report found in {malformed}"),
                ("malformed on standard input", [], "hello\n",
                 1, "no Tarn report found in standard input"),
                ("a read that fails", ["/proc/self/mem"], "",
                 1, "cannot read /proc/self/mem: Input/output error"),
                ("good", [REPORT], "", 0, None),
            ]
            for name, args, stdin, status, message in cases:
                with self.subTest(name):
                    if name == "unreadable" and os.geteuid() == 0:
                        self.skipTest("root reads any file")
                    if isinstance(stdin, int):
                        result = subprocess.run([SCRIPT, *args], stdin=stdin,
                                                capture_output=True, text=True,
                                                env=dict(os.environ, TARN_COMPARE=COMPARE))
                    else:
                        result = run_ideal(*args, stdin=stdin)
                    self.assertEqual(result.returncode, status, result.stderr)
                    if message is None:
                        self.assertEqual(result.stderr, "")
                        self.assertIn("Ideal random hash for", result.stdout)
                        continue
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                    self.assertIn(message, result.stderr)
                    self.assertTrue(result.stderr.startswith("tarn-ideal: "), result.stderr)

    def test_tarn_compare_that_cannot_run(self):
        with tempfile.TemporaryDirectory() as folder:
            plain = os.path.join(folder, "plain")
            open(plain, "w").close()
            for program in ("/nonexistent", folder, plain):
                with self.subTest(program):
                    result = subprocess.run([SCRIPT, REPORT], capture_output=True, text=True,
                                            env=dict(os.environ, TARN_COMPARE=program))
                    self.assertEqual((result.returncode, result.stdout), (1, ""))
                    self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                    self.assertTrue(result.stderr.startswith(
                        f"tarn-ideal: {program} (TARN_COMPARE) is not an executable file"),
                        result.stderr)

    def test_write_errors(self):
        env = dict(os.environ, TARN_COMPARE=COMPARE)

        def closed(options):
            options["stdout"] = None
            options["pass_fds"] = ()
            options["preexec_fn"] = lambda: os.close(1)

        def full(options):
            options["stdout"] = open("/dev/full", "w")

        def reader_gone(options):
            read, write = os.pipe()
            os.close(read)
            options["stdout"] = write
            options["restore_signals"] = False  # SIGPIPE stays ignored, as here

        cases = [("closed stdout", closed, "Bad file descriptor"),
                 ("/dev/full", full, "No space left on device"),
                 ("reader gone, SIGPIPE ignored", reader_gone, "Broken pipe")]
        for args in ([REPORT], ["--help"], ["--version"]):
            for name, setup, message in cases:
                with self.subTest(name, args=args):
                    options = {}
                    setup(options)
                    result = subprocess.run([SCRIPT, *args], stdin=subprocess.DEVNULL,
                                            stderr=subprocess.PIPE, text=True, env=env,
                                            **options)
                    if isinstance(options.get("stdout"), int):
                        os.close(options["stdout"])
                    elif options.get("stdout"):
                        options["stdout"].close()
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertEqual(result.stderr, f"tarn-ideal: write error: {message}\n")
        # With SIGPIPE at its default, a reader that goes away ends it by the
        # signal, as it ends Tarn, and nothing is written to standard error.
        read, write = os.pipe()
        os.close(read)
        result = subprocess.run([SCRIPT, REPORT], stdout=write, stderr=subprocess.PIPE,
                                text=True, env=env)
        os.close(write)
        self.assertEqual((result.returncode, result.stderr), (-signal.SIGPIPE, ""))


if __name__ == "__main__":
    COMPARE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
