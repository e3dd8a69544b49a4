#!/usr/bin/env python3
"""Whether two exports of one registry view hold the same keys and values.

    same_registry.py BEFORE.reg AFTER.reg

The only difference allowed is the Windows Installer's own empty parent keys
(Installer, Installer\\Features, Installer\\Products, Installer\\UpgradeCodes),
which stay behind after the first package is removed, as on Windows. Prints
every other difference and fails.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from msi_entries import parse  # noqa: E402

INSTALLER = 'HKEY_LOCAL_MACHINE\\Software\\Classes\\Installer'
before, after = parse(sys.argv[1]), parse(sys.argv[2])
problems = []
for key in sorted(set(before) | set(after)):
    if key not in after:
        problems.append('removed: %s' % key)
    elif key not in before:
        if not ((key == INSTALLER or key.startswith(INSTALLER + '\\')) and not after[key]
                and key.count('\\') <= INSTALLER.count('\\') + 1):
            problems.append('left behind: %s %s' % (key, after[key] or ''))
    elif before[key] != after[key]:
        problems.append('changed: %s: %s -> %s' % (key, before[key], after[key]))
for p in problems[:40]:
    print(p)
sys.exit(1 if problems else 0)
