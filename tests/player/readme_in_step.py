#!/usr/bin/python3
"""README.md against what the programs themselves say, so that neither drifts.

    readme_in_step.py README.md TAVELPLAY_HELP.txt TAVEL_HELP.txt

- the options table names the options `tavelplay --help` lists (and
  --record, which ./tavel play adds), each with the same ranges;
- the keys `tavelplay --help` lists are each named in README's paragraph on
  the keys;
- every exit code `tavelplay --help` gives is in README's table of exit codes;
- the first block of README's "Commands" lists the commands `./tavel help`
  lists.
Prints one line per problem and exits 1 if there is any.
"""
import re
import sys

RANGE = re.compile(r"(-?\d+)(dB)?(?: \([^)]*\))? to (-?\d+)(dB)?")


def ranges(text):
    return sorted(set(RANGE.findall(text)))


def help_options(help_text):
    """{long option: its description} from the help's option lines."""
    options, current = {}, None
    for line in help_text.splitlines():
        m = re.match(r"^  (?:-\w, )?\s*(--[a-z][\w-]*)", line)
        if m:
            current = m.group(1)
            options[current] = line[m.end():]
        elif current and line.startswith("    ") and line.strip():
            options[current] += " " + line.strip()
        else:
            current = None
    return options


def section(text, heading):
    start = text.index(heading)
    rest = text[start + len(heading):]
    end = re.search(r"^#{2,3} ", rest, re.M)
    return rest[: end.start()] if end else rest


def main():
    readme, help_text, tavel_help = (open(p, encoding="utf-8").read() for p in sys.argv[1:4])
    help_text = help_text.replace("\r", "")
    problems = []

    # Options and their ranges.
    table = {}
    for line in section(readme, "### Options").splitlines():
        cells = [c.strip() for c in line.split("|")[1:-1]]
        if len(cells) == 3 and cells[0].startswith("`"):
            for name in re.findall(r"--[a-z][\w-]*", cells[0]):
                table[name] = cells[1]
    listed = help_options(help_text)
    if not listed:
        problems.append("no options found in tavelplay --help")
    for name in sorted(set(listed) - set(table)):
        problems.append(f"README's options table has no {name}")
    for name in sorted(set(table) - set(listed) - {"--record"}):
        problems.append(f"README's options table has {name}, which tavelplay --help does not list")
    for name in sorted(set(listed) & set(table)):
        if ranges(listed[name]) != ranges(table[name]):
            problems.append(f"{name}: README gives the ranges {ranges(table[name])}, "
                            f"tavelplay --help {ranges(listed[name])}")

    # Keys.
    keys_block = help_text[help_text.index("Keys while playing"):].split("\n\n")[0]
    keys = []
    for line in keys_block.splitlines()[1:]:
        m = re.match(r"^  (\S.*?)\s{2,}", line)
        if m:
            keys += [k.strip() for k in m.group(1).split(",")]
    if not keys:
        problems.append("no keys found in tavelplay --help")
    paragraph = next((p for p in readme.split("\n\n") if "Keys work" in p), "")
    for key in keys:
        if f"**{key}**" not in paragraph:
            problems.append(f"README's paragraph on the keys does not name **{key}**")

    # Exit codes.
    exits = help_text[help_text.index("Exit codes:"):].split("\n\n")[0]
    codes = set(re.findall(r"(?:^|[:,] ?|\s)(\d+) [a-z(]", exits))
    documented = set(re.findall(r"^\| (\d+) \|", section(readme, "### Exit codes"), re.M))
    if not codes:
        problems.append("no exit codes found in tavelplay --help")
    for code in sorted(codes - documented, key=int):
        problems.append(f"README's table of exit codes has no {code}")

    # ./tavel's commands.
    commands = set(re.findall(r"^  \./tavel (\w+)", tavel_help, re.M))
    block = re.search(r"```|^    \./tavel", section(readme, "## Commands"), re.M)
    first_block = section(readme, "## Commands").split("\n\n")[1] if block else ""
    in_readme = set(re.findall(r"^    \./tavel (\w+)", first_block, re.M))
    if not commands:
        problems.append("no commands found in ./tavel help")
    for c in sorted(commands - in_readme):
        problems.append(f"README's list of commands has no ./tavel {c}")
    for c in sorted(in_readme - commands):
        problems.append(f"README lists ./tavel {c}, which ./tavel help does not")

    for p in problems:
        print(p)
    print(f"readme_in_step.py: {len(listed)} options, {len(keys)} keys, {len(codes)} exit codes, "
          f"{len(commands)} commands; {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
