"""`cmake --install` puts the module where /usr/bin/python3 finds it under the prefix,
and never outside the prefix."""

import os
import site
import subprocess
import sys

import pytest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "python"))
from site_dir import relative_site_dir  # noqa: E402


@pytest.mark.parametrize("prefix, expected", [
    ("/usr/local", os.path.join("/usr/local", "lib", f"python{sys.version_info[0]}.{sys.version_info[1]}",
                                "dist-packages")),
    (os.path.dirname(os.path.dirname(os.path.dirname(site.getusersitepackages()))), site.getusersitepackages()),
    ("/usr", "/usr/lib/python3/dist-packages"),
])
def test_prefixes_the_interpreter_searches(prefix, expected):
    folder = os.path.join(prefix, relative_site_dir(prefix))
    assert os.path.realpath(folder) == os.path.realpath(expected)
    assert os.path.realpath(folder) in {os.path.realpath(p) for p in sys.path + [site.getusersitepackages()]}


def test_other_prefix_gets_the_interpreters_layout(tmp_path):
    relative = relative_site_dir(str(tmp_path))
    assert relative == os.path.join("lib", f"python{sys.version_info[0]}.{sys.version_info[1]}", "site-packages")


def test_installed_module_imports_from_the_prefix(tmp_path):
    prefix = tmp_path / "prefix with space"
    done = subprocess.run([os.environ["CMAKE_COMMAND"], "--install", os.environ["LUMORA_BUILD_DIR"], "--prefix",
                           str(prefix)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    folder = prefix / relative_site_dir(str(prefix))
    modules = [name for name in os.listdir(folder) if name.startswith("lumora.")]
    assert len(modules) == 1 and modules[0].endswith(".so"), modules
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(folder)
    imported = subprocess.run([sys.executable, "-c", "import lumora; print(lumora.__file__); print(lumora.__version__)"],
                              capture_output=True, text=True, env=env, cwd=tmp_path)
    assert imported.returncode == 0, imported.stderr
    path, version = imported.stdout.splitlines()
    assert os.path.dirname(path) == str(folder)
    assert version == os.environ["LUMORA_VERSION"]
