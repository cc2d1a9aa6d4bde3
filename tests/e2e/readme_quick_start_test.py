"""The README's quick start, run as written: the shell block under "## Quick start" is taken from the README
itself (so the two cannot drift apart), run with bash from the top of the source tree, and its output compared
with the output block the README shows after it.

Run by ctest with ONDREL_SOURCE_DIR. The user's own registry and $ONDREL_REGISTRY are kept out, as on a fresh
machine: the Python client finds the build tree's server by itself.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ["ONDREL_SOURCE_DIR"]


def quick_start_blocks():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^## Quick start\n(.*?)(?=^## )", text, re.S | re.M)
    if not section:
        raise AssertionError("the README has no Quick start section")
    blocks = re.findall(r"^```(\w*)\n(.*?)^```$", section.group(1), re.S | re.M)
    commands = [body for lang, body in blocks if lang == "sh"]
    outputs = [body for lang, body in blocks if lang == ""]
    if len(commands) != 1 or len(outputs) != 1:
        raise AssertionError("the Quick start wants one sh block and one output block")
    return commands[0], outputs[0]


class QuickStart(unittest.TestCase):
    def test_runs_as_written(self):
        commands, expected = quick_start_blocks()
        with tempfile.TemporaryDirectory() as home:
            env = {k: v for k, v in os.environ.items() if k not in ("ONDREL_REGISTRY", "ONDREL_PORT_DIR",
                                                                    "XDG_CONFIG_HOME", "PYTHONPATH")}
            env["HOME"] = home
            run = subprocess.run(["bash", "-e", "-c", commands], cwd=SOURCE, env=env, capture_output=True,
                                 text=True, timeout=180)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, expected, run.stderr)


if __name__ == "__main__":
    unittest.main()
