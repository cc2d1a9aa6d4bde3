"""The Debian package of this build tree, built as `make deb` builds it, unpacked with `dpkg-deb -x` into a
temporary root and used there as its user would use it: no $ONDREL_REGISTRY, a fresh home, the clients finding
the package's server through the package's registry. Two servers talk over the package's null-modem tool, driven
once from Python and once from a C++ program built against the package's CMake package. lintian must report no
error.

Run by ctest with BUILD_DIR, SOURCE_DIR (the repository), VERSION, CXX_COMPILER and CXX_FLAGS (the build's
sanitizers) in the environment. Fails where dpkg-deb is missing (`make deps` installs it).
"""

import glob
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = os.environ["BUILD_DIR"]
SOURCE_DIR = os.environ["SOURCE_DIR"]
VERSION = os.environ["VERSION"]
PY_DIR = "usr/lib/python3/dist-packages"


def run(*args, env=None, cwd=None, check=True):
    proc = subprocess.run(args, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace")
    if check and proc.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (" ".join(args), proc.returncode, proc.stdout))
    return proc


def tree_digest(root):
    """path -> (kind, content hash or link target) of everything below root."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                out[rel] = ("dir", None)
            else:
                with open(path, "rb") as f:
                    out[rel] = ("file", hashlib.sha256(f.read()).hexdigest())
    return out


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="ondrel-deb-")
        cls.work = cls.tmp.name
        out = os.path.join(cls.work, "out")
        run("cmake", "-DBUILD_DIR=" + BUILD_DIR, "-DOUT_DIR=" + out, "-DVERSION=" + VERSION, "-P",
            os.path.join(SOURCE_DIR, "packaging", "deb", "build_deb.cmake"))
        debs = glob.glob(os.path.join(out, "*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.root = os.path.join(cls.work, "root")
        run("dpkg-deb", "-x", cls.deb, cls.root)
        cls.listing = run("dpkg-deb", "-c", cls.deb).stdout
        cls.control = run("dpkg-deb", "-f", cls.deb).stdout

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, rel):
        return os.path.join(self.root, rel)

    def user_env(self, home, **extra):
        """The environment of a user with nothing of Ondrel's set: a fresh home, no registry named."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("ONDREL_REGISTRY", "XDG_CONFIG_HOME", "PYTHONPATH", "ONDREL_PORT_DIR")}
        os.makedirs(home, exist_ok=True)
        env["HOME"] = home
        env.update(extra)
        return env

    def start_cable(self):
        """The package's null-modem tool between ports 1 and 2 of a fresh port directory."""
        ports = tempfile.mkdtemp(dir=self.work, prefix="ports-")
        cable = subprocess.Popen([self.path("usr/bin/ondrel-nullmodem"), "--link-a", ports + "/COM1",
                                  "--link-b", ports + "/COM2"], stdout=subprocess.PIPE, text=True)
        self.assertTrue(cable.stdout.readline().startswith("ready"))

        def stop():
            cable.send_signal(signal.SIGTERM)
            cable.communicate()
        self.addCleanup(stop)
        return ports

    # ---- what the package holds ----

    def test_file_list_and_control(self):
        entries = {}
        for line in self.listing.splitlines():
            fields = line.split()
            entries[os.path.normpath(fields[5])] = (fields[0], fields[1])
        expected = [
            ("usr/bin/ondrel-server", "-rwxr-xr-x"),
            ("usr/bin/ondrel-nullmodem", "-rwxr-xr-x"),
            ("usr/bin/ondrel-modem", "-rwxr-xr-x"),
            ("usr/include/ondrel/client.hpp", "-rw-r--r--"),
            ("usr/include/ondrel/platform/automation/values.h", "-rw-r--r--"),
            ("usr/lib/libondrel_client.a", "-rw-r--r--"),
            ("usr/lib/libondrel_platform.a", "-rw-r--r--"),
            ("usr/lib/cmake/Ondrel/OndrelConfig.cmake", "-rw-r--r--"),
            (PY_DIR + "/ondrel/__init__.py", "-rw-r--r--"),
            ("usr/share/ondrel/registry", "-rw-r--r--"),
            ("usr/share/ondrel/Ondrel.idl", "-rw-r--r--"),
            ("usr/share/doc/ondrel/copyright", "-rw-r--r--"),
            ("usr/share/doc/ondrel/changelog.gz", "-rw-r--r--"),
            ("etc/ondrel/ports", "drwxr-xr-x"),
            ("usr/lib/systemd/system/ondrel-serve@.service", "-rw-r--r--"),
        ]
        for path, mode in expected:
            with self.subTest(path=path):
                self.assertIn(path, entries)
                self.assertEqual(entries[path], (mode, "root/root"))
        for path, (mode, owner) in entries.items():
            self.assertEqual(owner, "root/root", path)
            self.assertIn(mode, ("drwxr-xr-x", "-rwxr-xr-x", "-rw-r--r--", "lrwxrwxrwx"), path)
            self.assertNotIn("__pycache__", path)
            if path.startswith("usr/share/man/") and mode[0] == "-":
                self.assertTrue(path.endswith(".gz"), path + " is not compressed")
        self.assertEqual(os.listdir(self.path("etc/ondrel/ports")), [])
        # The service is installed, not enabled, and starts a program the package holds.
        self.assertFalse([p for p in entries if p.startswith("etc/systemd")])
        with open(self.path("usr/lib/systemd/system/ondrel-serve@.service")) as f:
            start = re.search(r"^ExecStart=(\S+) serve ", f.read(), re.M)
        self.assertTrue(start and os.path.exists(self.path(start.group(1).lstrip("/"))))

        fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", self.control, re.M))
        arch = run("dpkg", "--print-architecture").stdout.strip()
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]), ("ondrel", VERSION, arch))
        self.assertEqual(os.path.basename(self.deb), "ondrel_%s_%s.deb" % (VERSION, arch))

        # Nothing of the build: no text in the package names the build tree, the sources or the staging root.
        for dirpath, _, filenames in os.walk(self.root):
            for name in filenames:
                path = os.path.join(dirpath, name)
                if os.path.islink(path) or is_elf(path) or path.endswith((".a", ".gz")):
                    continue
                with open(path, "rb") as f:
                    text = f.read()
                for foreign in (BUILD_DIR, SOURCE_DIR, self.work):
                    self.assertNotIn(os.fsencode(os.path.realpath(foreign)), text, path)
        for binary in ("usr/bin/ondrel-server", "usr/bin/ondrel-modem", "usr/bin/ondrel-nullmodem"):
            sections = run("readelf", "-S", "-W", self.path(binary)).stdout
            self.assertNotIn(".debug_info", sections, binary + " is not stripped")
            self.assertNotIn(".symtab", sections, binary + " is not stripped")

    def test_holds_everything_cmake_installs(self):
        # Any later install rule (a tool, a manual page) reaches the package without an edit to the packaging.
        prefix = os.path.join(self.work, "plain")
        run("cmake", "--install", BUILD_DIR, "--prefix", prefix)
        python_dir = "share/ondrel/python/"
        for dirpath, _, filenames in os.walk(prefix):
            for name in filenames:
                rel = os.path.relpath(os.path.join(dirpath, name), prefix)
                if rel.startswith(python_dir):
                    rel = PY_DIR[len("usr/"):] + "/" + rel[len(python_dir):]
                if rel.startswith("share/man/") and not rel.endswith(".gz"):
                    rel += ".gz"
                with self.subTest(path=rel):
                    self.assertTrue(os.path.lexists(self.path("usr/" + rel)), rel + " is not in the package")

    def test_dependencies_cover_every_library_the_binaries_load(self):
        depends = dict(re.findall(r"^([A-Za-z-]+): (.*)$", self.control, re.M))["Depends"]
        named = {alt.split()[0].split(":")[0] for dep in depends.split(",") for alt in dep.split("|")}
        self.assertIn("libc6", named)
        # The packages that own the libraries the binaries name, found independently of the packaging.
        for binary in sorted(glob.glob(self.path("usr/bin/*"))):
            if not is_elf(binary):
                continue
            needed = re.findall(r"\(NEEDED\).*\[(.*)\]", run("readelf", "-d", "-W", binary).stdout)
            resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", run("ldd", binary).stdout, re.M))
            self.assertIn("libc.so.6", needed)
            for lib in (resolved[soname] for soname in needed):
                owner = None
                for candidate in (lib, os.path.realpath(lib)):
                    found = run("dpkg", "-S", candidate, check=False)
                    if found.returncode == 0:
                        owner = found.stdout.split(":")[0]
                        break
                if owner is None:
                    continue  # a library of no package (a hand-built one) says nothing about the package
                with self.subTest(binary=os.path.basename(binary), library=lib):
                    self.assertIn(owner, named, "Depends: " + depends)

    # ---- what a user gets ----

    def test_python_client_end_to_end(self):
        ports = self.start_cable()
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        script = r"""
import os, sys, threading, ondrel
print("module", ondrel.__file__)
print("registry", ondrel.registry_path())
a, b = ondrel.Dispatch("Ondrel.clsOnd"), ondrel.Dispatch("Ondrel.clsOnd")
print("server", os.readlink("/proc/%d/exe" % a._server_pid))
a.Port, b.Port = 1, 2
t = threading.Thread(target=b.ConnectDirect)
t.start()
a.ConnectDirect()
t.join()
packets = [bytes([i]) * (1 + i * 4) for i in range(256)] + [bytes(range(256)) * 4]
for p in packets:
    a.SendPacket(p)
    b.SendPacket(p[::-1])
for p in packets:
    assert b.wait_packet(20) == p
    assert a.wait_packet(20) == p[::-1]
a.Disconnect()
b.Disconnect()
a.Release()
b.Release()
print("ok", len(packets))
"""
        env = self.user_env(os.path.join(self.work, "home-python"), ONDREL_PORT_DIR=ports,
                            PYTHONPATH=self.path(PY_DIR))
        out = run(python, "-c", script, env=env, cwd=self.work).stdout
        self.assertIn("module %s/ondrel/__init__.py\n" % self.path(PY_DIR), out)
        self.assertIn("registry %s\n" % self.path("usr/share/ondrel/registry"), out)
        self.assertIn("server %s\n" % os.path.realpath(self.path("usr/bin/ondrel-server")), out)
        self.assertTrue(out.endswith("ok 257\n"), out)

    def test_cpp_consumer_end_to_end(self):
        build = os.path.join(self.work, "consumer")
        flags = os.environ.get("CXX_FLAGS", "")
        run("cmake", "-S", os.path.join(SOURCE_DIR, "tests", "server", "consumer"), "-B", build, "-G", "Ninja",
            "-DCMAKE_PREFIX_PATH=" + self.path("usr"), "-DCMAKE_CXX_COMPILER=" + os.environ["CXX_COMPILER"],
            "-DCMAKE_CXX_FLAGS=" + flags, "-DCMAKE_EXE_LINKER_FLAGS=" + flags)
        run("cmake", "--build", build)
        ports = self.start_cable()
        env = self.user_env(os.path.join(self.work, "home-cpp"), ONDREL_PORT_DIR=ports)
        out = run(os.path.join(build, "consumer"), env=env).stdout
        self.assertIn("registry %s\n" % self.path("usr/share/ondrel/registry"), out)
        self.assertIn("server %s\n" % os.path.realpath(self.path("usr/bin/ondrel-server")), out)
        out = run(os.path.join(build, "link_consumer"), env=env).stdout
        self.assertTrue(out.endswith("ok\n"), out)

    def test_a_users_registration_writes_only_that_users_registry(self):
        home = os.path.join(self.work, "home-register")
        env = self.user_env(home)
        before = tree_digest(self.root)
        server = self.path("usr/bin/ondrel-server")
        run(server, "-RegServer", env=env)
        user_registry = os.path.join(home, ".config", "ondrel", "registry")
        with open(user_registry) as f:
            text = f.read()
        self.assertIn("LocalServer32 = %s\n" % os.path.realpath(server), text)
        # The definition named is the package's, not a path of the machine the package was built on.
        self.assertIn("\\0\\linux = %s\n" % os.path.realpath(self.path("usr/share/ondrel/Ondrel.idl")), text)
        self.assertEqual(tree_digest(self.root), before)
        self.assertEqual(sorted(tree_digest(home)), [".config", ".config/ondrel", ".config/ondrel/registry"])
        # That user's clients now find the class in the user's registry first.
        out = run(sys.executable, "-c", "import ondrel; print(ondrel.registry_path())",
                  env=dict(env, PYTHONPATH=self.path(PY_DIR))).stdout
        self.assertEqual(out, user_registry + "\n")
        run(server, "-UnregServer", env=env)
        self.assertFalse(os.path.exists(user_registry))
        self.assertEqual(tree_digest(self.root), before)

    def test_lintian_reports_no_error(self):
        lintian = shutil.which("lintian")
        self.assertIsNotNone(lintian, "lintian is missing: `make deps` installs it")
        proc = run(lintian, "--fail-on", "error", "--display-info", self.deb, check=False)
        print("lintian:\n" + proc.stdout, file=sys.stderr)
        self.assertEqual([line for line in proc.stdout.splitlines() if line.startswith("E: ")], [])
        self.assertEqual(proc.returncode, 0, proc.stdout)


if __name__ == "__main__":
    if shutil.which("dpkg-deb") is None:
        print("dpkg-deb is missing, so no Debian package can be built or unpacked: `make deps` installs it")
        sys.exit(1)
    unittest.main(verbosity=2)
