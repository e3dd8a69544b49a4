#!/usr/bin/env python3
"""Registry entries for the installer, taken from what self-registration wrote.

    msi_entries.py [--redirected-only] BEFORE.reg AFTER.reg PATH=REPLACEMENT...

Reads two exports of one registry view (reg export, UTF-16) and prints, as
JSON, every key and value that AFTER has and BEFORE has not (or has with
another value): [{"key": ..., "name": null|"...", "value": "..."}]. A new key
without values is listed with the name "*" (the installer's "this key, made
at installation and removed with everything in it at removal"). In every key and value,
each PATH (compared without regard to case) is replaced by its REPLACEMENT,
so an installer can write the paths it installs to. Fails on value types the
installer would not write as text, and on anything registration removed.

--redirected-only keeps only the keys that each registry view has a copy of
its own (CLSID, Interface and the like); the others (ProgIDs, AppID, TypeLib)
are one key that both views share, written once by the DLL's own view. That
is for what a DLL's registration writes into the other architecture's view
(the type library's interfaces, which the system registers for both).
"""

# Under Software\Classes, the keys that the 32-bit and the 64-bit views each
# keep a copy of; every other key there is shared by both views.
REDIRECTED = ('clsid\\', 'interface\\', 'directshow\\', 'media type\\', 'mediafoundation\\')
import json
import sys


def parse(path):
    text = open(path, 'rb').read().decode('utf-16')
    keys = {}
    current = None
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        while line.endswith('\\') and i < len(lines) and not line.endswith('\\\\"'):
            line = line[:-1] + lines[i].strip()
            i += 1
        if not line.strip() or line.startswith('Windows Registry Editor'):
            continue
        if line.startswith('[') and line.endswith(']'):
            current = line[1:-1]
            keys.setdefault(current, {})
            continue
        if current is None:
            raise SystemExit('value outside a key: %r' % line)
        if line.startswith('@='):
            name, rest = None, line[2:]
        elif line.startswith('"'):
            j, name_chars = 1, []
            while line[j] != '"':
                if line[j] == '\\':
                    j += 1
                name_chars.append(line[j])
                j += 1
            name = ''.join(name_chars)
            rest = line[j + 2:]
        else:
            raise SystemExit('cannot read %r' % line)
        keys[current][name] = rest
    return keys


def string_value(raw, where):
    if raw.startswith('"') and raw.endswith('"'):
        out, j = [], 1
        while j < len(raw) - 1:
            if raw[j] == '\\':
                j += 1
            out.append(raw[j])
            j += 1
        return ''.join(out)
    raise SystemExit('%s: only string values are written: %s' % (where, raw))


def main():
    args = sys.argv[1:]
    redirected_only = args[:1] == ['--redirected-only']
    if redirected_only:
        args = args[1:]
    before, after = parse(args[0]), parse(args[1])
    replacements = [arg.split('=', 1) for arg in args[2:]]
    # Longest first, so a file's path wins over its folder's.
    replacements.sort(key=lambda r: -len(r[0]))

    def replace(s):
        for old, new in replacements:
            lower = s.lower()
            k = lower.find(old.lower())
            while k >= 0:
                s = s[:k] + new + s[k + len(old):]
                lower = s.lower()
                k = lower.find(old.lower(), k + len(new))
        return s

    prefix = 'HKEY_LOCAL_MACHINE\\'
    entries = []
    for key in sorted(set(before) - set(after)):
        raise SystemExit('registration removed %s' % key)
    for key, values in sorted(after.items()):
        if not key.startswith(prefix):
            raise SystemExit('outside HKEY_LOCAL_MACHINE: %s' % key)
        old = before.get(key)
        if old is not None:
            for name in old:
                if name not in values:
                    raise SystemExit('registration removed %s value %r' % (key, name))
        new_values = {n: v for n, v in values.items() if old is None or old.get(n) != v}
        if old is None and not values:
            # The installer's name for a key of its own without values.
            entries.append({'key': replace(key[len(prefix):]), 'name': '*', 'value': ''})
        for name, raw in sorted(new_values.items(), key=lambda nv: (nv[0] is not None, nv[0] or '')):
            entries.append({'key': replace(key[len(prefix):]), 'name': None if name is None else replace(name),
                            'value': replace(string_value(raw, key))})
    # Software\Classes\Wow6432Node is the 32-bit view's own copy of the
    # classes (in the 32-bit view an alias of them): what is there is taken
    # from the 32-bit view's export by its own path. An installer writes
    # each key by its own path in its component's view only.
    alias = 'software\\classes\\wow6432node\\'
    kept = []
    for e in entries:
        if e['key'].lower().startswith(alias):
            continue
        if redirected_only and not e['key'].lower()[len('software\\classes\\'):].startswith(REDIRECTED):
            continue
        kept.append(e)
    json.dump(kept, sys.stdout, indent=1)


if __name__ == '__main__':
    main()
