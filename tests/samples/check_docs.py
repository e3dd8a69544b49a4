#!/usr/bin/python3
"""The reference pages against the sources they describe, so that neither drifts.

    check_docs.py ROOT

- docs/control.md names every member and DISPID of IRIRevuvu2 and every event
  of _IRIRevuvu2Events (control/tavelstrom.idl), and every failure code of
  control/errors.h in one table row together with its exact message;
- docs/media.md names every member and DISPID of the library's dual
  interfaces (medialib/tavelmedia.idl), every ProgID and CLSID, and every
  failure code of medialib/errors.h;
- the GUIDs both pages give are the IDL's.
Prints one line per problem and exits 1 if there is any.
"""
import re
import sys


def idl_members(idl, interface):
    body = re.search(r"interface\s+%s\s*:\s*\w+\s*\{(.*?)\n\}" % interface, idl, re.S)
    if not body:
        body = re.search(r"dispinterface\s+%s\s*\{(.*?)\n\s*\};" % interface, idl, re.S)
    # An id may be a number or a constant the IDL declares (const DISPID X = n;).
    constants = {k: int(v) for k, v in re.findall(r"\bconst\s+\w+\s+(\w+)\s*=\s*(\d+)\s*;", idl)}
    members = []
    for m in re.finditer(r"\[([^\]]*)\]\s*HRESULT\s+(\w+)\s*\(", body.group(1)):
        dispid = re.search(r"\bid\((\w+)\)", m.group(1))
        value = None
        if dispid:
            value = int(dispid.group(1)) if dispid.group(1).isdigit() else constants.get(dispid.group(1))
        members.append((m.group(2), value))
    return members


def uuid_of(idl, kind, name):
    m = re.search(r"uuid\(([0-9a-fA-F-]{36})\)[^\]]*\]\s*%s\s+%s\b" % (kind, name), idl, re.S)
    return m.group(1).upper() if m else None


def main():
    root = sys.argv[1]
    read = lambda p: open(f"{root}/{p}", encoding="utf-8").read()
    control_idl, media_idl = read("control/tavelstrom.idl"), read("medialib/tavelmedia.idl")
    control_md, media_md = read("docs/control.md"), read("docs/media.md")
    problems = []

    def rows_with(doc, *needles):
        return [line for line in doc.splitlines() if line.startswith("|") and all(n in line for n in needles)]

    # The control: members, DISPIDs, events.
    def members(idl, interface):
        found = idl_members(idl, interface)
        if not found:
            problems.append(f"no members of {interface} found in its IDL")
        return found

    for name, dispid in members(control_idl, "IRIRevuvu2"):
        if f"`{name}" not in control_md and f"**{name}" not in control_md:
            problems.append(f"control.md does not name {name}")
        elif not (rows_with(control_md, f"`{name}", f"| {dispid} |") or
                  re.search(r"\*\*%s(\([^)]*\))?\*\* \(DISPID %d\)" % (name, dispid), control_md)):
            problems.append(f"control.md gives {name} no DISPID {dispid}")
    for name, dispid in members(control_idl, "_IRIRevuvu2Events"):
        if not rows_with(control_md, f"`{name}`", f"| {dispid} |"):
            problems.append(f"control.md has no row for the event {name} with DISPID {dispid}")

    # The control's failure codes, each with its message in one row.
    errors = read("control/errors.h")
    codes = dict(re.findall(r"kHr(\w+) = static_cast<HRESULT>\((0x[0-9A-Fa-f]{8})\)", errors))
    texts = dict(re.findall(r'kMsg(\w+)\[\] = L"([^"]*)"', errors))
    if not codes or set(codes) != set(texts):
        problems.append("control/errors.h: codes and messages do not pair up")
    for key, code in codes.items():
        if not rows_with(control_md, f"| {code} |", f'"{texts.get(key, "?")}"'):
            problems.append(f'control.md has no row with {code} and "{texts.get(key)}"')

    # The media library: members of the dual interfaces, classes, codes.
    for interface in ("IWaveReader", "IScriptAudioFormat", "IScriptDataBlock"):
        for name, dispid in members(media_idl, interface):
            if not rows_with(media_md, f"`{name}", f"| {dispid} |"):
                problems.append(f"media.md has no row for {interface}.{name} with DISPID {dispid}")
    for cls in ("WaveReader", "AudioFormat", "DataBlock", "FormatConverter"):
        guid = uuid_of(media_idl, "coclass", cls)
        if not rows_with(media_md, f"`tavelmedia.{cls}`", f"`tavelmedia.{cls}.1`", f"{{{guid}}}"):
            problems.append(f"media.md has no row for {cls} with both ProgIDs and CLSID {guid}")
    media_codes = re.findall(r"kHr(\w+) = static_cast<HRESULT>\((0x[0-9A-Fa-f]{8})\)", read("medialib/errors.h"))
    if not media_codes:
        problems.append("no codes found in medialib/errors.h")
    for key, code in media_codes:
        if not rows_with(media_md, f"| {code} |"):
            problems.append(f"media.md has no row for {key} ({code})")

    # GUIDs as the IDL has them.
    for kind, name, label in (("interface", "IRIRevuvu2", "IID"), ("coclass", "RIRevuvu2", "CLSID"),
                              ("dispinterface", "_IRIRevuvu2Events", "IID"), ("library", "tavelstromLib", "LIBID")):
        guid = uuid_of(control_idl, kind, name)
        if not guid or f"{{{guid}}}" not in control_md:
            problems.append(f"control.md does not give the {label} of {name} ({guid})")
    lib = uuid_of(media_idl, "library", "tavelmediaLib")
    if not lib or f"{{{lib}}}" not in media_md:
        problems.append(f"media.md does not give the LIBID {lib}")

    for p in problems:
        print(p)
    print(f"check_docs.py: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
