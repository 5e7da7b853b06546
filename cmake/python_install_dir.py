"""Prints where this interpreter finds packages under an install prefix,
relative to the prefix, then whether it searches there without PYTHONPATH.

    python3 python_install_dir.py PREFIX

The first package directory of sys.path (or the user site) that lies under
PREFIX wins: lib/python3/dist-packages for Debian's /usr,
lib/python3.X/dist-packages for /usr/local, lib/python3.X/site-packages for
~/.local or a virtual environment. Any other prefix gets this
interpreter's default layout, which it does not search by itself.
"""

import os
import site
import sys
import sysconfig


def package_dirs():
    yield from sys.path
    if site.ENABLE_USER_SITE:
        yield site.getusersitepackages()


def searched_dir_under(prefix):
    for directory in package_dirs():
        if os.path.basename(directory) not in ("site-packages", "dist-packages"):
            continue
        relative = os.path.relpath(os.path.realpath(directory), prefix)
        # lib/..., not local/lib/... of /usr/local when the prefix is /usr.
        if relative.split(os.sep)[0] in ("lib", "lib64"):
            return relative
    return None


def main():
    prefix = os.path.realpath(sys.argv[1])
    relative = searched_dir_under(prefix)
    if relative is not None:
        print(relative.replace(os.sep, "/"), "searched", sep=";")
        return
    default = sysconfig.get_path(
        "purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix}
    )
    print(
        os.path.relpath(default, prefix).replace(os.sep, "/"), "not-searched", sep=";"
    )


main()
