#!/usr/bin/env python3
"""Regenerates data/hosts.txt, the built-in list, from EasyList and EasyPrivacy.

The filter lists come from Debian's webext-ublock-origin-firefox package,
which ships them under assets/thirdparties/easylist/. By default the package
is fetched with `apt-get download` into a temporary directory and unpacked
there with `dpkg-deb -x`; --package takes an already downloaded .deb and
--lists-dir a directory that already holds easylist.txt and easyprivacy.txt.

From both lists the blocking rules "||name^" are taken, either without
options or with options drawn only from the resource-type and party options
below. Rules scoped to sites (domain=...) and names that carry a blanket
"@@||name^" exception are left out. Names are lower-cased, kept only when
they satisfy the program's domain rule, de-duplicated and sorted by byte
value.

Usage (from the repository root):
    python3 tools/make_builtin_list.py [--output data/hosts.txt]
"""

import argparse
import datetime
import glob
import os
import re
import subprocess
import sys
import tempfile

PACKAGE = "webext-ublock-origin-firefox"
LIST_FILES = ("easylist.txt", "easyprivacy.txt")

# Options that only narrow a rule by resource type or party, so that a
# name blocked with them is still an ad or tracking host as a whole.
ALLOWED_OPTIONS = {
    "third-party", "script", "image", "xmlhttprequest", "subdocument", "popup",
    "ping", "media", "object", "other", "websocket", "font", "stylesheet",
    "document", "all", "important",
}

RULE = re.compile(r"^\|\|([^/^$*|]+)\^(?:\$(.*))?$")
EXCEPTION = re.compile(r"^@@\|\|([^/^$*|]+)\^$")

MAX_DOMAIN = 253
MAX_LABEL = 63
LABEL = re.compile(r"^[a-z0-9-]+$")


def valid_domain(name):
    """The program's domain rule (formats/blocklist.cc, validDomain)."""
    if len(name) > MAX_DOMAIN or "." not in name:
        return False
    parts = name.split(".")
    if len(parts) == 4 and all(
        p.isascii() and p.isdigit() and (p == "0" or not p.startswith("0")) and int(p) <= 255
        for p in parts
    ):
        return False
    for label in parts:
        if not 1 <= len(label) <= MAX_LABEL:
            return False
        if label.startswith("-") or label.endswith("-"):
            return False
        if not LABEL.match(label):
            return False
    return True


# The program's lower-casing as far as it can yield a valid name: A-Z, and
# U+0130 and U+212A, the only other characters whose lower case is ASCII.
LOWER = str.maketrans({**{chr(c): chr(c + 32) for c in range(ord("A"), ord("Z") + 1)},
                       "\u0130": "i", "\u212a": "k"})


def lower(name):
    return name.translate(LOWER)


def collect(paths):
    blocked = set()
    excepted = set()
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            for raw in f:
                line = raw.strip()
                m = EXCEPTION.match(line)
                if m:
                    excepted.add(lower(m.group(1)))
                    continue
                m = RULE.match(line)
                if not m:
                    continue
                options = m.group(2)
                if options is not None:
                    opts = options.split(",")
                    if not all(o in ALLOWED_OPTIONS for o in opts):
                        continue  # domain=..., negations and every other option
                blocked.add(lower(m.group(1)))
    names = {n for n in blocked - excepted if valid_domain(n)}
    return sorted(names, key=lambda n: n.encode())


def find_lists(root):
    found = []
    for name in LIST_FILES:
        hits = glob.glob(os.path.join(root, "**", "assets", "thirdparties", "easylist", name), recursive=True)
        if not hits:
            hits = glob.glob(os.path.join(root, name))
        if not hits:
            sys.exit(f"{name} not found under {root}")
        found.append(sorted(hits)[0])
    return found


def unpack(deb, into):
    subprocess.run(["dpkg-deb", "-x", deb, into], check=True)
    return find_lists(into)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--output", default="data/hosts.txt")
    ap.add_argument("--package", help="an already downloaded %s .deb" % PACKAGE)
    ap.add_argument("--lists-dir", help="a directory holding easylist.txt and easyprivacy.txt")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        if args.lists_dir:
            paths = find_lists(args.lists_dir)
        else:
            deb = args.package
            if not deb:
                subprocess.run(["apt-get", "download", PACKAGE], cwd=tmp, check=True)
                deb = glob.glob(os.path.join(tmp, PACKAGE + "_*.deb"))[0]
            paths = unpack(deb, os.path.join(tmp, "root"))
        names = collect(paths)

    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    out = [
        "# Tarvo Velmar DNS",
        "# Generated UTC: " + now.isoformat(),
        "# Domains: %d" % len(names),
    ]
    out += ["0.0.0.0 " + n for n in names]
    data = "\n".join(out) + "\n"
    tmp_out = args.output + ".tmp"
    with open(tmp_out, "w", encoding="ascii", newline="\n") as f:
        f.write(data)
    os.replace(tmp_out, args.output)
    print("%s: %d domains, %d bytes" % (args.output, len(names), len(data)))


if __name__ == "__main__":
    main()
