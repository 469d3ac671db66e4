# SPDX-License-Identifier: MIT
"""The README's and the man pages' examples, run as shown, so that they stay
true: every command in a scratch folder that holds the files they name
(keys.txt, words.txt and big.log are the shipped sample; samples/ and tools/
are the sources'), each ending with the status it should (Tarn's complete
run with 1 and its Performance line, the others with 0); and where the
README shows what a command prints, the run prints that, but for the
figures a clock gives (Tarn's Performance, tarn-compare's speed columns).
A line "[...]" or "[... what ...]" in a shown output stands for any lines;
a choice among the functions by their speed is a clock's figure too.

  docs_test.py SOURCE TARN TARN_COMPARE
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = TARN = TARN_COMPARE = None
PAGES = ["Tarn.1", "tarn-compare.1", "tarn-ideal.1", "tarn-plot.1"]
# Commands that need what a test machine does not have.
NEEDS = {"ssh": "another machine", "parallel": "GNU parallel (parallel)"}


def read(*parts):
    with open(os.path.join(*parts), encoding="utf-8") as f:
        return f.read()


def commands(lines):
    """Shell commands out of an example's lines: a line ending in a
    backslash or a pipe goes on, and so does an if up to its fi."""
    out, current, depth = [], [], 0
    for line in lines:
        if not line.strip():
            continue
        current.append(line)
        words = re.findall(r"(?:^|[;\s])(if|fi)(?=[;\s]|$)", line)
        depth += words.count("if") - words.count("fi")
        if depth == 0 and not re.search(r"(\\|\|)\s*$", line):
            out.append("\n".join(current))
            current = []
    if current:
        out.append("\n".join(current))
    return out


def unescape(line):
    """A man page's line as the shell gets it."""
    for roff, text in (("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\&", ""),
                       ("\\e", "\\")):
        line = line.replace(roff, text)
    return line


def man_examples(page):
    """The command blocks of a page (.EX/.EE and .nf/.fi), unescaped."""
    blocks, current = [], None
    for line in read(SOURCE, "doc", page).splitlines():
        if line in (".EX", ".nf"):
            current = []
        elif line in (".EE", ".fi") and current is not None:
            blocks.append(commands(current))
            current = None
        elif current is not None and not line.startswith("."):
            current.append(unescape(line))
    return blocks


def readme_blocks():
    """The README's fenced blocks: (language, lines, the prose before)."""
    text = read(SOURCE, "README.md")
    found = []
    for m in re.finditer(r"^```(\w*)\n(.*?)^```$", text, re.M | re.S):
        found.append((m.group(1), m.group(2).splitlines(), text[:m.start()]))
    return found


def runs(command):
    """Whether a command is one of the programs' runs (not a build, install
    or package step, nor a source file's text)."""
    first = command.split()[0]
    return first in ("Tarn", "tarn-compare", "tarn-ideal", "tarn-plot", "tools/tarn-plot",
                     "tools/tarn-ideal", "parallel", "ssh", "sort") or first.startswith(
                         "out=$(Tarn")


def last_program(command):
    """The program whose status the command's is: the last of its pipeline."""
    stage = re.split(r"[|;]", command.replace("\\\n", " "))[-1].split()
    return stage[0] if stage else ""


class Examples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tarn-docs-test.")
        sample = os.path.join(SOURCE, "samples", "keys.txt")
        for name in ("keys.txt", "words.txt", "big.log"):
            shutil.copy(sample, os.path.join(cls.dir, name))
        for name in ("samples", "tools"):
            os.symlink(os.path.join(SOURCE, name), os.path.join(cls.dir, name))
        cls.bin = os.path.join(cls.dir, ".bin")
        os.mkdir(cls.bin)
        for name, target in (("Tarn", TARN), ("tarn-compare", TARN_COMPARE),
                             ("tarn-ideal", os.path.join(SOURCE, "tools", "tarn-ideal")),
                             ("tarn-plot", os.path.join(SOURCE, "tools", "tarn-plot"))):
            os.symlink(target, os.path.join(cls.bin, name))
        cls.env = dict(os.environ, PATH=cls.bin + os.pathsep + os.environ["PATH"],
                       TARN_COMPARE=TARN_COMPARE)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def missing(self, command):
        """What the command needs and this machine lacks, or None."""
        for program, what in NEEDS.items():
            if re.search(rf"(^|\|)\s*{program}\b", command) and (
                    program == "ssh" or shutil.which(program) is None):
                return what
        for path in re.findall(r"/usr/share/dict/[\w-]+", command):
            if not os.path.exists(path):
                return path + " (wamerican)"
        if "tarn-plot" in command and not any(
                os.access(python, os.X_OK) and subprocess.run(
                    [python, "-c", "import matplotlib"], capture_output=True).returncode == 0
                for python in (sys.executable, "/usr/bin/python3")):
            return "matplotlib (python3-matplotlib), which tarn-plot draws with"
        return None

    def run_command(self, command):
        return subprocess.run(["bash", "-c", command], cwd=self.dir, env=self.env,
                              capture_output=True, text=True, timeout=600)

    def check(self, block):
        """Runs the commands of one example in turn, as shown, and checks the
        status of each and the files it writes. An example that keeps a
        result in a variable for a script after it runs as one script, which
        tells a complete run from a failed one."""
        for command in block:
            why = self.missing(command)
            if why:
                self.skipTest(f"needs {why}")
        if any("\nif " in "\n" + command for command in block):
            script = "\n".join(block)
            result = self.run_command(script)
            self.assertEqual((result.returncode, result.stderr), (0, ""), script)
            self.assertIn(result.stdout.strip(), ("ok", "success"), script)
            return
        for command in block:
            result = self.run_command(command)
            if last_program(command) == "Tarn":
                self.assertEqual(result.returncode, 1, command + "\n" + result.stdout[-300:])
                self.assertRegex(result.stdout, r"\nPerformance: \S+ bytes per clock\n$",
                                 command)
            else:
                self.assertEqual(result.returncode, 0, command + "\n" + result.stderr)
            for written in re.findall(r"(?:-o|>)\s*([\w.-]+\.(?:json|png|svg|txt))", command):
                path = os.path.join(self.dir, written)
                self.assertTrue(os.path.isfile(path) and os.path.getsize(path) > 0,
                                f"{command}: {written} not written")

    def test_man_page_examples(self):
        # The programs' examples; the sources of a user's own function and
        # their builds are the README's, which own_hash_test.py runs.
        for page in PAGES:
            for block in man_examples(page):
                if block and runs(block[0]):
                    with self.subTest(page=page, example=block[0]):
                        self.check(block)

    def test_readme_commands(self):
        for language, lines, _ in readme_blocks():
            block = [c.strip() for c in commands(lines)]
            if language == "sh" and block and runs(block[0]):
                with self.subTest(example=block[0]):
                    self.check(block)

    def test_readme_outputs(self):
        """Each output the README shows: a block that starts with "$ COMMAND",
        or one right after a block of one command."""
        blocks = readme_blocks()
        shown = 0
        last_command = []
        for i, (language, lines, before) in enumerate(blocks):
            if language or not lines:
                continue
            if lines[0].startswith("$ "):
                command, expected = lines[0][2:], lines[1:]
            else:
                previous = blocks[i - 1] if i > 0 else None
                between = before[before.rfind("```") + 3:] if previous else ""
                prose = re.sub(r"<[^>]*>|The whole output|\s", "", between)
                if not previous or previous[0] not in ("sh", "") or prose:
                    continue
                if previous[0] == "sh":
                    found = [c for c in commands(previous[1]) if runs(c)]
                else:  # a second output of the same command
                    found = last_command
                if len(found) != 1:
                    continue
                command, expected = found[0], lines
            last_command = [command]
            with self.subTest(command=command):
                why = self.missing(command)
                if why:
                    self.skipTest(f"needs {why}")
                shown += 1
                actual = self.run_command(command).stdout.splitlines()
                self.assert_shown(expected, actual)
        self.assertGreaterEqual(shown, 4)

    def assert_shown(self, expected, actual):
        """`expected` is `actual` line by line, "[...]" standing for any
        lines, but for the clock's figures: the Performance line's, in a
        table under "ns/key  GB/s" each row's last two columns, and a choice
        by speed."""
        def clocked(lines):
            out, speed, choice = [], False, None
            for line in lines:
                # A choice among the functions ok, by their speed: the
                # paragraph as a whole.
                if choice is not None and line.startswith("  "):
                    choice.append(line)
                    continue
                if choice is not None:
                    if any("ns/key" in c for c in choice):
                        out[-1] = choice[0][:choice[0].index(":") + 1] + " (clock)"
                    choice = None
                if line.startswith("Choice for ") and ":" in line:
                    choice = [line]
                    out.append(line)
                    continue
                if re.match(r"Performance: ", line):
                    line = "Performance: (clock)"
                elif line.startswith("function") and line.endswith("ns/key  GB/s"):
                    speed = True
                    line = " ".join(line.split())
                elif speed and line.strip():
                    line = " ".join(line.split()[:-2]) + " (clock)"
                else:
                    speed = False
                out.append(line)
            if choice is not None and any("ns/key" in c for c in choice):
                out[-1] = choice[0][:choice[0].index(":") + 1] + " (clock)"
            return out

        expected, actual = clocked(expected), clocked(actual)
        at = 0
        gap = False
        for line in expected:
            if re.fullmatch(r"\[\.\.\.( .* \.\.\.)?\]", line):
                gap = True
                continue
            if gap:
                while at < len(actual) and actual[at] != line:
                    at += 1
                gap = False
            self.assertLess(at, len(actual), f"shown, not printed: {line!r}")
            self.assertEqual(actual[at], line)
            at += 1
        if not gap:
            self.assertEqual(actual[at:], [], "printed, not shown")


if __name__ == "__main__":
    SOURCE, TARN, TARN_COMPARE = (os.path.abspath(a) for a in sys.argv[1:4])
    del sys.argv[1:4]
    unittest.main()
