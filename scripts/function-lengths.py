#!/usr/bin/env python3
"""Lists the longest functions of C++ sources, from the line of a function's name to its
closing brace, and fails when one is longer than --max lines.

    scripts/function-lengths.py [--max N] [--top N] [PATH...]   (default: collector/)

A function is a body at namespace or class scope whose header ends in a parameter list
(with qualifiers, a trailing return type or a constructor's initialisers after it); lambdas
and local classes count as lines of the function that holds them. Comments, strings and
character literals are blanked out before the braces are matched, so a brace in a text
does not count. This is a reader's measure, not a parser: a macro that opens a scope
would confuse it, and the collector has none.
"""
import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".h", ".hpp", ".cc")


def blank_out(text):
    """Comments, string and character literals as spaces, newlines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delim = text[i + 2:open_paren]
            end = text.find(")" + delim + '"', open_paren)
            end = n if end < 0 else end + len(delim) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end]))
            i = end
        elif c in "\"'":
            # A digit separator (1'000) is not a character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


HEADER_END = re.compile(
    r"\)\s*(const|noexcept(\s*\([^)]*\))?|override|final|mutable|&&|&|\s)*"
    r"(->\s*[\w:<>,\s*&]+)?\s*$")
NAME_BEFORE_PAREN = re.compile(r"([~\w:]+|operator\s*[^\s(]+)\s*$")


def classify(header):
    """What a brace opens, from the text between the last ; { } and it."""
    h = header.strip()
    if re.search(r"\bnamespace\b", h) or h.startswith('extern "C"') or h == 'extern ""':
        return "namespace"
    if re.search(r"\b(class|struct|union|enum)\b", h) and "(" not in h.split("=")[0]:
        return "type"
    if HEADER_END.search(h):
        return "function"
    # A constructor with initialisers: "X(...) : a(b), c{d}" (a brace in them closes first).
    if re.search(r"\)\s*:\s*[\w:]+\s*[({]", h) and not re.search(r"[=?]", h.split(")")[0]):
        return "function"
    return "other"


def function_name(header):
    h = " ".join(header.split())
    paren = h.find("(")
    if h.startswith("operator") or " operator" in h:
        m = re.search(r"(\w[\w:]*::)?operator\s*\S+?\s*\(", h)
        if m:
            return m.group(0)[:-1].strip()
    if paren < 0:
        return h[:60]
    m = NAME_BEFORE_PAREN.search(h[:paren])
    return m.group(1) if m else h[:60]


def functions(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = blank_out(f.read())
    # Preprocessor lines say nothing of scopes.
    text = re.sub(r"(?m)^[ \t]*#.*(\\\n.*)*$", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    stack = []  # (kind, start line, name)
    header_start = 0
    found = []
    line = 1
    for i, c in enumerate(text):
        if c == "\n":
            line += 1
        elif c in ";{}":
            if c == "{":
                inside_function = any(kind == "function" for kind, _, _ in stack)
                header = text[header_start:i]
                kind = "other" if inside_function else classify(header)
                if kind == "function":
                    first = len(header) - len(header.lstrip())
                    start = line - header[first:].count("\n")
                    stack.append((kind, start, function_name(header)))
                else:
                    stack.append((kind, line, ""))
            elif c == "}":
                if stack:
                    kind, start, name = stack.pop()
                    if kind == "function":
                        found.append((line - start + 1, path, start, name))
            header_start = i + 1
    return found


def sources(paths):
    for p in paths:
        if os.path.isfile(p):
            yield p
            continue
        for root, _, files in os.walk(p):
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(root, name)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--max", type=int, default=80, help="longest allowed (lines)")
    parser.add_argument("--top", type=int, default=15, help="how many of the longest to list")
    parser.add_argument("paths", nargs="*", default=["collector"])
    args = parser.parse_args()
    found = [f for path in sources(args.paths) for f in functions(path)]
    found.sort(key=lambda f: (-f[0], f[1], f[2]))
    for lines, path, start, name in found[:args.top]:
        print(f"{lines:5d}  {path}:{start}  {name}")
    over = [f for f in found if f[0] > args.max]
    print(f"{len(found)} functions; {len(over)} over {args.max} lines")
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
