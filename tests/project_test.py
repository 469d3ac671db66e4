# SPDX-License-Identifier: MIT
"""What the project says about itself, checked against itself: the license
in every place that states it, one version everywhere it is shown, and the
README's install commands.

  project_test.py SOURCE BUILD VERSION [TARN_COMPARE]
    VERSION       the version of project() in CMakeLists.txt, as CMake read it
    TARN_COMPARE  the program built here, when it is
"""
import datetime
import glob
import json
import os
import re
import subprocess
import sys
import unittest

SOURCE = BUILD = VERSION = None
TARN_COMPARE = None
PAGES = ["Tarn.1", "tarn-compare.1", "tarn-ideal.1", "tarn-plot.1"]


def read(*parts):
    with open(os.path.join(*parts), encoding="utf-8") as f:
        return f.read()


class License(unittest.TestCase):
    PERMISSION = ("Permission is hereby granted, free of charge, to any person obtaining "
                  "a copy of this software and associated documentation files (the "
                  "\"Software\"), to deal in the Software without restriction,")

    def test_license_file_is_the_mit_text(self):
        text = read(SOURCE, "LICENSE")
        self.assertTrue(text.startswith("MIT License\n\nCopyright (c) 2026 The Tarn developers\n"))
        flat = " ".join(text.split())
        self.assertIn(self.PERMISSION, flat)
        self.assertIn("THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND", flat)

    def test_debian_copyright_is_machine_readable_mit(self):
        paragraphs = read(SOURCE, "doc", "copyright").split("\n\n")
        self.assertEqual(paragraphs[0].splitlines()[0],
                         "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        files = [p for p in paragraphs if p.startswith("Files: *\n")]
        self.assertEqual(len(files), 1)
        self.assertIn("\nCopyright: 2026 The Tarn developers\n", files[0] + "\n")
        self.assertIn("\nLicense: MIT", files[0])
        text = [p for p in paragraphs if p.startswith("License: MIT\n")]
        self.assertEqual(len(text), 1)
        self.assertIn(self.PERMISSION, " ".join(text[0].split()))

    def test_readme_has_a_license_section(self):
        readme = read(SOURCE, "README.md")
        section = re.search(r"^## License\n(.*?)(?=^## |\Z)", readme, re.M | re.S)
        self.assertIsNotNone(section)
        self.assertIn("MIT License", section.group(1))
        self.assertIn("LICENSE", section.group(1))


class OneVersion(unittest.TestCase):
    def test_project_declares_it(self):
        found = re.search(r"project\(\s*Tarn\s+VERSION\s+(\S+)", read(SOURCE, "CMakeLists.txt"))
        self.assertEqual(found.group(1), VERSION)

    def test_no_page_writes_it_by_hand_and_the_build_fills_it_in(self):
        """The version, and the date of the page's last change: its last
        commit's in a git checkout, else the release's in the changelog."""
        def header(text):
            return next(line for line in text.splitlines() if line.startswith(".TH "))

        release = re.search(r"^ -- .*?  \w+, (\d+ \w+ \d+)", read(SOURCE, "doc", "changelog"),
                            re.M).group(1)
        release = datetime.datetime.strptime(release, "%d %b %Y").strftime("%Y-%m-%d")
        for page in PAGES:
            with self.subTest(page):
                source = header(read(SOURCE, "doc", page))
                self.assertRegex(source, r'^\.TH \S+ 1 "@TARN_PAGE_DATE@" "Tarn @PROJECT_VERSION@"')
                built = os.path.join(BUILD, "doc", page)
                if page == "tarn-ideal.1" and not TARN_COMPARE:
                    continue  # installed with tarn-compare only
                git = ["git", "-C", SOURCE]
                path = os.path.join("doc", page)
                if subprocess.run(git + ["rev-parse"], capture_output=True).returncode != 0:
                    date = release
                elif subprocess.run(git + ["diff", "--quiet", "HEAD", "--", path]).returncode:
                    continue  # changed since its last commit: dated when built
                else:
                    date = subprocess.run(git + ["log", "-1", "--format=%cs", "--", path],
                                          capture_output=True, text=True).stdout.strip()
                self.assertEqual(header(read(built)), source.replace(
                    "@PROJECT_VERSION@", VERSION).replace("@TARN_PAGE_DATE@", date))

    def test_changelog_top_entry_and_what_it_lists(self):
        changelog = read(SOURCE, "doc", "changelog")
        self.assertTrue(changelog.startswith(f"tarn ({VERSION}) "), changelog.splitlines()[0])
        entry = changelog.split("\n -- ")[0]
        for program in ("Tarn:", "tarn-compare:", "tarn-plot:", "tarn-ideal:"):
            self.assertIn(program, entry)

    def test_programs_show_it(self):
        shown = {}
        for name, script in (("in the sources", os.path.join(SOURCE, "tools", "tarn-plot")),
                             ("as installed", os.path.join(BUILD, "scripts", "tarn-plot"))):
            result = subprocess.run([sys.executable, script, "--version"], capture_output=True,
                                    text=True)
            shown[f"tarn-plot {name}"] = result.stdout
        if TARN_COMPARE:
            for mode in ([], ["merge"], ["ideal"]):
                shown[" ".join(["tarn-compare"] + mode)] = subprocess.run(
                    [TARN_COMPARE, *mode, "--version"], capture_output=True, text=True).stdout
        for name, text in shown.items():
            with self.subTest(name):
                self.assertEqual(text, f"{name.split()[0]} {VERSION}\n")

    def test_json_and_table_show_it(self):
        if not TARN_COMPARE:
            self.skipTest("tarn-compare is not built")
        sample = os.path.join(SOURCE, "samples", "keys.txt")
        doc = json.loads(subprocess.run([TARN_COMPARE, "-q", "--json", "--bits", "8", sample],
                                        capture_output=True, text=True, check=True).stdout)
        self.assertEqual(doc["version"], VERSION)
        table = subprocess.run([TARN_COMPARE, "-q", "--bits", "8", sample],
                               capture_output=True, text=True, check=True).stdout
        self.assertTrue(table.startswith(f"tarn-compare {VERSION}: "))


class LicenseHeaders(unittest.TestCase):
    """Every source file names its license in its first lines (the second
    after a #! line); tools/add-spdx writes the header where it is missing."""
    SKIP = {".git", "__pycache__", "corpora", "data", "samples"}

    def sources(self):
        for folder, subfolders, names in os.walk(SOURCE):
            subfolders[:] = [d for d in subfolders
                             if d not in self.SKIP and not d.startswith("build")]
            for name in names:
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, SOURCE)
                if os.path.islink(path):
                    continue
                with open(path, "rb") as f:
                    head = f.read(4096).decode("utf-8", "replace")
                by_name = (re.search(r"\.(cpp|h|cmake|in|sh|py)$", name)
                           or name == "CMakeLists.txt"
                           or re.fullmatch(r"doc/[^/]+\.[1-9]", relative))
                by_shebang = re.match(r"#!.*\b(sh|bash|python3?)\b", head)
                if by_name or by_shebang:
                    yield relative, head

    def test_every_source_file_carries_the_header(self):
        found = 0
        for relative, head in self.sources():
            found += 1
            lines = head.split("\n")
            first = 1 if lines[0].startswith("#!") else 0
            with self.subTest(relative):
                self.assertRegex(lines[first], r"^(//|#|\.\\\") SPDX-License-Identifier: MIT$")
        self.assertGreater(found, 90)  # the walk found the sources


class ReadmeInstall(unittest.TestCase):
    """The README's install and package commands, right in either order: the
    package's build for /usr gets a folder of its own, so that the folder
    installed with --prefix keeps GNU's lib and its tarn.pc is where the
    README's PKG_CONFIG_PATH looks."""

    def commands(self):
        readme = read(SOURCE, "README.md")
        return [line for block in re.findall(r"```sh\n(.*?)```", readme, re.S)
                for line in block.splitlines()]

    def test_package_and_install_use_different_folders(self):
        lines = self.commands()
        for_usr = {m.group(1) for line in lines if "-DCMAKE_INSTALL_PREFIX=/usr" in line
                   for m in [re.search(r"-B (\S+)", line)] if m}
        prefixed = {m.group(1) for line in lines
                    for m in [re.search(r"cmake --install (\S+) --prefix", line)] if m}
        self.assertTrue(for_usr and prefixed, (for_usr, prefixed))
        self.assertFalse(for_usr & prefixed, "a folder configured for /usr is installed "
                         "with --prefix: its library goes to lib/<multiarch>")
        self.assertTrue(any('PKG_CONFIG_PATH="$HOME/.local/lib/pkgconfig"' in line
                            for line in lines))


if __name__ == "__main__":
    SOURCE, BUILD, VERSION = sys.argv[1:4]
    del sys.argv[1:4]
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        TARN_COMPARE = sys.argv.pop(1)
    unittest.main()
