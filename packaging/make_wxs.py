#!/usr/bin/env python3
"""The installer's source for wixl, from the SDK's binaries and the registry
entries their self-registration writes (msi_entries.py).

    make_wxs.py VERSION SDK_DIR ENTRIES_DIR > tavelstrom.wxs

SDK_DIR is given relative to the folder wixl runs in (wixl takes no absolute
source paths).

ENTRIES_DIR holds x86-tavelmedia.json, x86-tavelstrom.json,
x64-tavelmedia.json and x64-tavelstrom.json, and beside each the .other.json
of what that registration wrote into the other architecture's view. Both architectures install per
machine, the 64-bit files into the 64-bit program folder, the 32-bit ones into
the 32-bit one, each DLL's entries in its architecture's registry view.

The keys under Software\Classes that both registry views share (ProgIDs,
AppID, TypeLib: all but CLSID, Interface and the few others each view keeps a
copy of) are one key for both architectures; they go into one 64-bit
component of their own, written by their own path in the 64-bit view, where
the one copy lives that every host sees. In a 32-bit component, a 64-bit
msiexec (the one a double-clicked package gets on 64-bit Windows) writes them
under the 32-bit view's Wow6432Node only under Wine, where the 64-bit hosts
never look.
"""
import json
import os
import sys
import uuid
from xml.sax.saxutils import quoteattr

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from msi_entries import REDIRECTED  # noqa: E402

# Fixed, so that a later version upgrades this one; component GUIDs follow
# from it and the component's name.
UPGRADE_CODE = '6b0f3c52-1d6e-4c1f-9a43-2f7e1c5d8a10'
NAMESPACE = uuid.UUID(UPGRADE_CODE)

version, sdk, entries_dir = sys.argv[1], sys.argv[2], sys.argv[3]
msi_version = '.'.join(version.split('.')[:3])  # an installer's version has three parts

out = []
w = out.append
w('<?xml version="1.0" encoding="utf-8"?>')
w('<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">')
w('  <Product Id="*" Name="tavelstrom %s" Language="1033" Version="%s" Manufacturer="tavelstrom developers" '
  'UpgradeCode="%s">' % (version, msi_version, UPGRADE_CODE))
w('    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine" '
  'Description="tavelstrom audio output control, 32-bit and 64-bit"/>')
w('    <Media Id="1" Cabinet="tavelstrom.cab" EmbedCab="yes"/>')
# A package of a later version replaces an installed earlier one (the older
# product is removed first); an earlier one refuses to install over a later.
w('    <MajorUpgrade DowngradeErrorMessage="A later version of tavelstrom is already installed."/>')
w('    <Directory Id="TARGETDIR" Name="SourceDir">')



def shared(entry):
    """Whether the entry's key is one that both registry views share."""
    rest = entry['key'].lower()[len('software\\classes\\'):]
    return entry['key'].lower().startswith('software\\classes\\') and not rest.startswith(REDIRECTED)


def registry_value(e, key_path=False):
    name = '' if e['name'] is None else ' Name=%s' % quoteattr(e['name'])
    return ('            <RegistryValue Root="HKLM" Key=%s%s Type="string" Value=%s%s/>'
            % (quoteattr(e['key']), name, quoteattr(e['value']), ' KeyPath="yes"' if key_path else ''))


shared_entries = {}


def keep_shared(entries):
    """The entries of a view's own, after putting the shared ones aside."""
    own = []
    for e in entries:
        if not shared(e):
            own.append(e)
            continue
        seen = shared_entries.setdefault((e['key'].lower(), e['name']), e)
        if seen['value'] != e['value']:
            raise SystemExit('%s %r: written as %r and as %r' % (e['key'], e['name'], seen['value'], e['value']))
    return own


components = []
for arch, folder, win64 in (('x64', 'ProgramFiles64Folder', 'yes'), ('x86', 'ProgramFilesFolder', 'no')):
    w('      <Directory Id="%s">' % folder)
    w('        <Directory Id="INSTALLDIR_%s" Name="tavelstrom">' % arch.upper())
    files = ['tavelmedia.dll', 'tavelstrom.dll', 'tavelplay.exe']
    if arch == 'x64':
        files += ['README.md', 'LICENSE']
    for f in files:
        cid = '%s_%s' % (arch, f.replace('.', '_'))
        components.append(cid)
        guid = uuid.uuid5(NAMESPACE, cid)
        w('          <Component Id="%s" Guid="%s" Win64="%s">' % (cid, guid, win64))
        src = os.path.join(sdk, f if f in ('README.md', 'LICENSE') else os.path.join(arch, f))
        w('            <File Id="%s" Name="%s" Source=%s KeyPath="yes"/>' % (cid, f, quoteattr(src)))
        stem = f.rsplit('.', 1)[0]
        entries_file = os.path.join(entries_dir, '%s-%s.json' % (arch, stem))
        if f.endswith('.dll'):
            for e in keep_shared(json.load(open(entries_file))):
                w(registry_value(e))
        w('          </Component>')
        # What the DLL's registration writes into the other architecture's
        # view, in a registry-only component of that view.
        other = os.path.join(entries_dir, '%s-%s.other.json' % (arch, stem))
        if f.endswith('.dll') and os.path.exists(other):
            rows = keep_shared(json.load(open(other)))
            if rows:
                oid = cid + '_otherview'
                components.append(oid)
                w('          <Component Id="%s" Guid="%s" Win64="%s">'
                  % (oid, uuid.uuid5(NAMESPACE, oid), 'no' if win64 == 'yes' else 'yes'))
                for k, e in enumerate(rows):
                    w(registry_value(e, key_path=k == 0))
                w('          </Component>')
    w('        </Directory>')
    w('      </Directory>')
# Both architectures' shared keys, once all are known; a registry-only
# component of the root folder.
w('      <Component Id="shared_registry" Guid="%s" Win64="yes">' % uuid.uuid5(NAMESPACE, 'shared_registry'))
rows = sorted(shared_entries.values(), key=lambda e: (e['key'].lower(), e['name'] or ''))
first = next((k for k, e in enumerate(rows) if e['name'] != '*'), 0)
for k, e in enumerate(rows):
    w(registry_value(e, key_path=k == first).replace('            ', '        ', 1))
w('      </Component>')
components.append('shared_registry')
w('    </Directory>')
w('    <Feature Id="Complete" Title="tavelstrom" Level="1">')
for cid in components:
    w('      <ComponentRef Id="%s"/>' % cid)
w('    </Feature>')
w('  </Product>')
w('</Wix>')
print('\n'.join(out))
