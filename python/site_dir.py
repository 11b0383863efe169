"""Prints where this interpreter finds modules under an install prefix, relative to it.

Usage: python3 site_dir.py PREFIX

A folder of the interpreter's search path (its user site included, which may not
exist yet) that lies under PREFIX is preferred, so the installed module is found
without setting PYTHONPATH; for any other prefix the interpreter's own layout for
a prefix is used (lib/pythonX.Y/site-packages), which PYTHONPATH must then name.
"""

import os
import site
import sys
import sysconfig


def relative_site_dir(prefix):
    prefix = os.path.realpath(prefix)
    found = []
    for path in list(sys.path) + [site.getusersitepackages()]:
        if not path or not path.endswith(("site-packages", "dist-packages")):
            continue
        real = os.path.realpath(path)
        if os.path.commonpath([real, prefix]) == prefix and real != prefix:
            found.append(os.path.relpath(real, prefix))
    if found:
        # Under /usr, /usr/lib/python3/dist-packages rather than the folder of the
        # nested prefix /usr/local; min() keeps the search order among equals.
        return min(found, key=lambda rel: len(rel.split(os.sep)))
    scheme = sysconfig.get_paths(scheme="posix_prefix", vars={"base": prefix, "platbase": prefix})
    return os.path.relpath(scheme["platlib"], prefix)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    print(relative_site_dir(sys.argv[1]))
