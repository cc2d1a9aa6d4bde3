"""Builds the ondrel wheel (and a source archive) with the standard library alone, so that `pip install ./python`
needs no build tool from a package index and works offline.

The wheel holds the package `ondrel/` and its metadata, as the wheel format (PEP 427) and the core metadata
(version 2.1) define them; the names, version and description come from pyproject.toml.
"""

import base64
import hashlib
import io
import os
import tarfile
import zipfile

try:
    import tomllib
except ImportError:  # before Python 3.11: the few fields needed are read by hand
    tomllib = None

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TAG = "py3-none-any"


def _project():
    path = os.path.join(HERE, "pyproject.toml")
    if tomllib:
        with open(path, "rb") as f:
            return tomllib.load(f)["project"]
    project, section = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[project]" and "=" in line and line.split("=", 1)[1].strip().startswith('"'):
                key, value = (part.strip() for part in line.split("=", 1))
                project[key] = value.strip('"')
    return project


def _metadata():
    p = _project()
    lines = ["Metadata-Version: 2.1", "Name: " + p["name"], "Version: " + p["version"],
             "Summary: " + p["description"], "Requires-Python: " + p.get("requires-python", ">=3")]
    text = "\n".join(lines) + "\n"
    readme = os.path.join(HERE, p.get("readme", "README.md"))
    if os.path.exists(readme):
        with open(readme, encoding="utf-8") as f:
            text += "Description-Content-Type: text/markdown\n\n" + f.read()
    return p["name"], p["version"], text


def _package_files():
    for root, dirs, files in os.walk(os.path.join(HERE, "ondrel")):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith((".pyc", ".pyo")):
                continue
            path = os.path.join(root, name)
            yield path, os.path.relpath(path, HERE).replace(os.sep, "/")


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def _dist_info(name, version):
    return "%s-%s.dist-info" % (name, version)


def _write_metadata_dir(directory, name, version, metadata):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "METADATA"), "w", encoding="utf-8") as f:
        f.write(metadata)
    with open(os.path.join(directory, "WHEEL"), "w", encoding="utf-8") as f:
        f.write(_wheel_file())


def _wheel_file():
    return "Wheel-Version: 1.0\nGenerator: ondrel_build\nRoot-Is-Purelib: true\nTag: %s\n" % TAG


# ---- the build backend interface (PEP 517) ----

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    name, version, metadata = _metadata()
    info = _dist_info(name, version)
    _write_metadata_dir(os.path.join(metadata_directory, info), name, version, metadata)
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    name, version, metadata = _metadata()
    info = _dist_info(name, version)
    wheel_name = "%s-%s-%s.whl" % (name, version, TAG)
    records = []
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        def add(arcname, data):
            wheel.writestr(zipfile.ZipInfo(arcname, date_time=(1980, 1, 1, 0, 0, 0)), data)
            records.append(_record_line(arcname, data))

        for path, arcname in _package_files():
            with open(path, "rb") as f:
                add(arcname, f.read())
        add(info + "/METADATA", metadata.encode("utf-8"))
        add(info + "/WHEEL", _wheel_file().encode("utf-8"))
        records.append(info + "/RECORD,,")
        wheel.writestr(zipfile.ZipInfo(info + "/RECORD", date_time=(1980, 1, 1, 0, 0, 0)),
                       "\n".join(records) + "\n")
    return wheel_name


def build_sdist(sdist_directory, config_settings=None):
    name, version, metadata = _metadata()
    base = "%s-%s" % (name, version)
    sdist_name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, sdist_name), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        def add(arcname, data):
            entry = tarfile.TarInfo(base + "/" + arcname)
            entry.size = len(data)
            entry.mode = 0o644
            tar.addfile(entry, io.BytesIO(data))

        files = [(os.path.join(HERE, n), n) for n in ("pyproject.toml", "README.md")]
        files += [(os.path.join(HERE, "build_backend", "ondrel_build.py"), "build_backend/ondrel_build.py")]
        for path, arcname in files + list(_package_files()):
            with open(path, "rb") as f:
                add(arcname, f.read())
        add("PKG-INFO", metadata.encode("utf-8"))
    return sdist_name
