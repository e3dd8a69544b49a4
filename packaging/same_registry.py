#!/usr/bin/env python3
"""Whether two saved states of a Wine prefix's registry hold the same keys and values.

    same_registry.py BEFORE_DIR AFTER_DIR [--quiet]

Each folder holds a copy of the prefix's system.reg (HKEY_LOCAL_MACHINE) and
user.reg (HKEY_CURRENT_USER), as the Wine server writes them when it stops.
These files are the registry itself, both views of it: the 64-bit view's
keys by their own paths, the 32-bit view's own copies under the Wow6432Node
keys, and the keys both views share once. Comparing them compares every key
a package can write, in either view, and not only under Software\\Classes.

Allowed differences, all of them the platform's own:
- the value the display driver's class key gets at every start of the
  prefix (DriverDateData);
- the name of the cached copy of an installed package (LocalPackage), which
  the Windows Installer makes up at each installation, and its list of the
  places it found the package (SourceList), which a repair adds to;
- empty keys of the Windows Installer's own (under its Installer keys), which
  stay behind after the first package is removed, as on Windows;
- the sound devices Wine's audio driver lists the first time any program
  opens one (MMDevices, and winepulse.drv's own list).
Time stamps are not compared. Prints every other difference and exits 1.
"""
import os
import re
import sys

NOISE_VALUES = {
    ('system\\\\currentcontrolset\\\\control\\\\class\\\\{4d36e968-e325-11ce-bfc1-08002be10318}\\\\0000',
     'driverdatedata'),
}
NOISE_NAMES = {'localpackage'}
INSTALLER_KEYS = ('software\\\\classes\\\\installer', 'software\\\\microsoft\\\\windows\\\\currentversion\\\\installer')
SOUND_DEVICE_KEYS = ('software\\\\microsoft\\\\windows\\\\currentversion\\\\mmdevices\\\\',
                     'software\\\\wine\\\\drivers\\\\winepulse.drv\\\\')


def parse(path):
    """{key (lower case, as the file spells it): {value name (lower case, '@' the default): raw value}}."""
    keys = {}
    current = None
    lines = open(path, encoding='utf-8', errors='surrogateescape').read().split('\n')
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        while line.endswith('\\') and i < len(lines):
            line = line[:-1] + lines[i].lstrip()
            i += 1
        if line.startswith('['):
            m = re.match(r'\[(.*)\](?: \d+)?$', line)
            if not m:
                raise SystemExit('%s: cannot read %r' % (path, line))
            current = m.group(1).lower()
            keys[current] = {}
        elif current is not None and line and line[0] not in '#;':
            if line.startswith('@='):
                keys[current]['@'] = line[2:]
                continue
            m = re.match(r'"((?:[^"\\]|\\.)*)"=(.*)$', line)
            if not m:
                raise SystemExit('%s: cannot read %r' % (path, line))
            keys[current][m.group(1).lower()] = m.group(2)
    return keys


def differences(before, after, hive):
    problems = []
    for key in sorted(set(before) | set(after)):
        if key.startswith(SOUND_DEVICE_KEYS) or (key.startswith(INSTALLER_KEYS) and '\\\\sourcelist' in key):
            continue
        if key not in after:
            problems.append('%s: removed: %s' % (hive, key))
        elif key not in before:
            empty = not after[key] and not any(k.startswith(key + '\\\\') for k in after)
            if not (empty and key.startswith(INSTALLER_KEYS)):
                problems.append('%s: left behind: %s %s' % (hive, key, after[key] or ''))
        else:
            for name in sorted(set(before[key]) | set(after[key])):
                old, new = before[key].get(name), after[key].get(name)
                if old == new or (key, name) in NOISE_VALUES or (name in NOISE_NAMES and old and new):
                    continue
                problems.append('%s: changed: %s %s: %s -> %s' % (hive, key, name, old, new))
    return problems


def main():
    quiet = '--quiet' in sys.argv
    args = [a for a in sys.argv[1:] if a != '--quiet']
    problems = []
    for hive in ('system.reg', 'user.reg'):
        problems += differences(parse(os.path.join(args[0], hive)), parse(os.path.join(args[1], hive)), hive)
    if not quiet:
        for p in problems[:40]:
            print(p)
        if len(problems) > 40:
            print('... and %d more' % (len(problems) - 40))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
