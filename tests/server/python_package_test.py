"""The Python client as a package: `pip install ./python` into a fresh virtual environment, with every package
index out of reach (an index address that refuses connections), then the installed client, run from outside the
source tree, creates an object through the build tree's registry.

Run by ctest with ONDREL_SOURCE_DIR and ONDREL_REGISTRY (the build tree's).
"""

import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ["ONDREL_SOURCE_DIR"]


class PipInstall(unittest.TestCase):
    def test_installs_offline_and_works_outside_the_tree(self):
        with tempfile.TemporaryDirectory() as work:
            venv = os.path.join(work, "venv")
            subprocess.run([sys.executable, "-m", "venv", venv], check=True)
            env = dict(os.environ, PIP_INDEX_URL="http://127.0.0.1:9/simple", PIP_RETRIES="0", PIP_TIMEOUT="2",
                       PIP_DISABLE_PIP_VERSION_CHECK="1")
            env.pop("PYTHONPATH", None)
            pip = subprocess.run([os.path.join(venv, "bin", "pip"), "install", "./python"], cwd=SOURCE, env=env,
                                 capture_output=True, text=True, timeout=120)
            self.assertEqual(pip.returncode, 0, pip.stdout + pip.stderr)
            client = subprocess.run(
                [os.path.join(venv, "bin", "python"), "-c",
                 "import ondrel\n"
                 "print(ondrel.__file__)\n"
                 "with ondrel.Dispatch('Ondrel.clsOnd') as link:\n"
                 "    link.Port = 3\n"
                 "    print(link.Port, callable(link.wait_packet))\n"],
                cwd=work, env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(client.returncode, 0, client.stderr)
            where, answer = client.stdout.splitlines()
            self.assertTrue(where.startswith(venv), where)
            self.assertEqual(answer, "3 True")


if __name__ == "__main__":
    unittest.main()
