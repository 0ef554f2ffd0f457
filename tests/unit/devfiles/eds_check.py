#!/usr/bin/python3
"""Reads an EDS with Python's configparser (strict, no interpolation) and
checks the structural rules of the format: known section names, every entry
ending in ';', strings in double quotes with only \\", \\\\ and \\xHH escapes
inside, the field count and string fields of ParamN, AssemN, ConnectionN and
Port1, ParamN and ConnectionN numbered from 1 without gaps, no comments and
no checksum. Prints the problems and exits 1, or exits 0."""

import configparser
import re
import sys

SECTIONS = {"File", "Device", "Device Classification", "Params", "Assembly",
            "Connection Manager", "Port", "Capacity"}
NUMBER = re.compile(r"^[+-]?(0x[0-9A-Fa-f]+|[0-9]+(\.[0-9]*)?([eE][+-]?[0-9]+)?)$")
WORD = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
DATE = re.compile(r"^[0-9]{2}-[0-9]{2}-[0-9]{4}$")
TIME = re.compile(r"^[0-9]{2}:[0-9]{2}:[0-9]{2}$")
STRING = re.compile(r'^"((?:[\x20-\x21\x23-\x5B\x5D-\x7E]|\\"|\\\\|\\[0-3][0-7]{2})*)"$')

# The 1-based positions of string fields, and the field count (None: any).
LAYOUTS = {
    "Param": ({3, 7, 8, 9}, 21),
    "Assem": ({1, 2}, None),
    "Connection": ({13, 14, 15}, 15),
    "Port": ({2, 3}, 4),
}
STRING_ENTRIES = {"DescText", "VendName", "ProdTypeStr", "ProdName", "Catalog", "Object_Name"}


def split_fields(value):
    """Fields split on commas outside quotes, or None when a quote is open."""
    fields, current, quoted, escape = [], "", False, False
    for c in value:
        if quoted:
            current += c
            if escape:
                escape = False
            elif c == "\\":
                escape = True
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
            current += c
        elif c == ",":
            fields.append(current.strip())
            current = ""
        else:
            current += c
    if quoted:
        return None
    fields.append(current.strip())
    return fields


def check(text):
    problems = []
    parser = configparser.ConfigParser(strict=True, interpolation=None)
    parser.optionxform = str
    try:
        parser.read_string(text)
    except configparser.Error as e:
        return ["configparser: %s" % e]
    if "$" in re.sub(r'"(?:[^"\\]|\\.)*"', "", text):
        problems.append("a '$' outside strings")
    numbers = {"Param": [], "Connection": [], "Assem": []}
    for name in parser.sections():
        if name not in SECTIONS:
            problems.append("unknown section [%s]" % name)
        for key, value in parser.items(name):
            where = "[%s] %s" % (name, key)
            if "checksum" in key.lower():
                problems.append("%s: a checksum entry" % where)
            value = value.replace("\n", " ").strip()
            if not value.endswith(";"):
                problems.append("%s: does not end with ';'" % where)
                continue
            fields = split_fields(value[:-1])
            if fields is None or any(";" in f for f in fields if not f.startswith('"')):
                problems.append("%s: a ';' or an open quote inside the entry" % where)
                continue
            match = re.match(r"^(Param|Assem|Connection|Port)([1-9][0-9]*)$", key)
            strings, count = set(), None
            if match:
                strings, count = LAYOUTS[match.group(1)]
                if match.group(1) in numbers:
                    numbers[match.group(1)].append(int(match.group(2)))
                if match.group(1) == "Assem" and (len(fields) < 6 or len(fields) % 2):
                    problems.append("%s: %d fields, not 6 plus member pairs" % (where, len(fields)))
            elif key in STRING_ENTRIES:
                strings, count = {1}, 1
            if count is not None and len(fields) != count:
                problems.append("%s: %d fields, %d expected" % (where, len(fields), count))
            for i, f in enumerate(fields, 1):
                if i in strings:
                    if not STRING.match(f):
                        problems.append("%s: field %d is not a proper string: %r" % (where, i, f))
                elif f and not (NUMBER.match(f) or WORD.match(f) or DATE.match(f) or TIME.match(f)):
                    problems.append("%s: field %d is neither blank, a number nor a word: %r" % (where, i, f))
    for kind in ("Param", "Connection"):
        if sorted(numbers[kind]) != list(range(1, len(numbers[kind]) + 1)):
            problems.append("%sN not numbered 1..%d: %s" % (kind, len(numbers[kind]), numbers[kind]))
    for required in ("File", "Device", "Device Classification", "Params", "Assembly", "Connection Manager",
                     "Port", "Capacity"):
        if not parser.has_section(required):
            problems.append("no [%s]" % required)
    return problems


def main():
    with open(sys.argv[1], "rb") as f:
        raw = f.read()
    try:
        text = raw.decode("ascii")
    except UnicodeDecodeError:
        print("the file is not ASCII")
        return 1
    problems = check(text)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
