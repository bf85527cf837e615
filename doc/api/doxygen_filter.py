#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Doxygen's input filter for the framework's installed headers: prints HEADER with its plain
comments turned into documentation, for Doxygen alone (the headers keep their `//` comments).

- The file's leading comment (the SPDX line and the block after it) becomes the file's
  \\file description.
- A block of `//` lines directly above a declaration at namespace, class or enum scope (no blank
  line between them) becomes that declaration's documentation; blocks inside function bodies,
  inside a statement, above a preprocessor line or above an access label stay plain comments.
- A comment after a member or enumerator on the same line documents it (`///<`), except a
  linter's NOLINT note.

Only comment text changes, and every line keeps its place, so Doxygen's line numbers are the
header's. Outside `code spans` the text is escaped where Doxygen would read it as markup (an
HTML tag in `Result<T>`, a command in `\\n` or `@`, a link in `#`); "e.g." does not end the brief
description. A code example (lines indented by two spaces more, after a blank line or a colon)
is set as code.

usage: doxygen_filter.py HEADER"""
import re
import sys

# Characters that Doxygen reads as commands, HTML, entities or links in documentation text.
MARKUP = re.compile(r"([\\@<>#%&$])")
# A `::` that does not follow a name asks Doxygen for a link to a global name.
GLOBAL_SCOPE = re.compile(r"(?<!\w)::")
# A string in double quotes, which may hold escaped quotes.
QUOTED = re.compile(r'("(?:[^"\\]|\\.)*")')
ABBREVIATION = re.compile(r"\b(e\.g|i\.e|cf|etc)\. ")
DECLARING_BRACE = re.compile(
    r"^(?:\[\[[^\]]*\]\]\s*)?(?:inline\s+)?(namespace|class|struct|union|enum)\b|^extern\s+\"C")
TEMPLATE_HEAD = re.compile(r"^\s*template\s*<")
ACCESS_LABEL = re.compile(r"^\s*(?:public|protected|private)\s*:")


def escape_text(text, in_code):
    """TEXT with Doxygen's markup escaped outside `code spans`; IN_CODE says whether the text
    starts inside one (a span may continue on the next line). Returns the text and whether it
    ends inside a span."""
    parts = text.split("`")
    for i in range(len(parts)):
        if not in_code:
            parts[i] = escape_markup(parts[i])
        if i < len(parts) - 1:
            in_code = not in_code
    return "`".join(parts), in_code


def escape_markup(text):
    """TEXT, outside code spans, with what Doxygen would read as markup escaped; Doxygen takes
    a "quoted string" as it stands, so it stays as it is."""
    parts = QUOTED.split(text)
    for i in range(0, len(parts), 2):
        part = GLOBAL_SCOPE.sub(r"\\::", MARKUP.sub(r"\\\1", parts[i]))
        parts[i] = ABBREVIATION.sub(r"\1.\\ ", part)
    return "".join(parts)


def without_template_head(statement):
    """STATEMENT without its leading template parameter lists (`template <class T>`), whose
    `class` would otherwise read as a class declaration."""
    while TEMPLATE_HEAD.match(statement):
        start = statement.index("<")
        depth = 0
        for end in range(start, len(statement)):
            depth += {"<": 1, ">": -1}.get(statement[end], 0)
            if depth == 0:
                break
        else:
            return ""
        statement = statement[end + 1:]
    return statement.strip()


class Scopes:
    """Follows the braces of the code: which scope each line starts in, and whether a statement
    is under way there."""

    def __init__(self):
        self.stack = []  # "code", "enum", or "scope" for a namespace or a class
        self.statement = ""  # the text since the last ; { } (or , between enumerators)

    def declaring(self):
        return "code" not in self.stack

    def between_statements(self):
        return self.declaring() and not self.statement.strip()

    def opened_scope(self):
        """The kind of scope that a brace ending the current statement opens."""
        declaring = DECLARING_BRACE.match(without_template_head(self.statement))
        if not self.declaring() or not declaring:
            return "code"
        return "enum" if declaring.group(1) == "enum" else "scope"

    def scan(self, line):
        """Follows LINE's braces; returns where its `//` comment starts (None: it has none)."""
        quote = None
        comment = None
        i = 0
        while i < len(line):
            c = line[i]
            if quote:
                if c == "\\":
                    i += 1
                elif c == quote:
                    quote = None
            elif c in "\"'":
                quote = c
            elif line.startswith("//", i):
                comment = i
                break
            elif c == "{":
                self.stack.append(self.opened_scope())
                self.statement = ""
            elif c == "}":
                if self.stack:
                    self.stack.pop()
                self.statement = ""
            elif c == ";" or (c == "," and self.stack[-1:] == ["enum"]):
                self.statement = ""
            else:
                self.statement += c
                if c == ":" and ACCESS_LABEL.match(self.statement) and \
                        not line.startswith("::", i):
                    self.statement = ""
            i += 1
        self.statement += " "
        return comment


def comment_text(line):
    """The text of a `//` line after the slashes, without the one space that follows them."""
    text = line.lstrip()[2:]
    return text[1:] if text.startswith(" ") else text


def examples(texts):
    """The runs of TEXTS (a comment's lines) that are code examples: lines indented by two
    spaces or more after a blank line or a line ending in a colon, not a list item's
    continuation. Yields (first, last) indexes."""
    in_list = False
    start = None
    for n, text in enumerate(texts + [""]):
        indented = text.startswith("  ") and text.strip()
        if start is not None and not indented:
            yield start, n - 1
            start = None
        if text.lstrip().startswith("- "):
            in_list = True
        elif not indented:
            in_list = False
        elif start is None and not in_list and n > 0 and \
                (not texts[n - 1].strip() or texts[n - 1].rstrip().endswith(":")):
            start = n


def example_bounds(texts, first_command):
    """Where TEXTS' code examples open and close: the lines that end with \\code (the line
    before an example), that begin with \\endcode (the line after it) and that end with
    \\endcode (an example's last line when the comment ends with it)."""
    opens, closes_before, closes_on = set(), set(), set()
    for first, last in examples(texts):
        if first == 1 and first_command:
            continue  # the command's line cannot open it
        opens.add(first - 1)
        if last + 1 < len(texts):
            closes_before.add(last + 1)
        else:
            closes_on.add(last)
    return opens, closes_before, closes_on


def as_doc(lines, first_command=None):
    """The `//` LINES as one documentation block, each line in its place; FIRST_COMMAND takes
    the place of the first line's text. Code examples are set as code, unescaped."""
    texts = [comment_text(line) for line in lines]
    opens, closes_before, closes_on = example_bounds(texts, first_command)
    out = []
    in_span = in_example = False
    for n, line in enumerate(lines):
        indent = line[:len(line) - len(line.lstrip())]
        if n == 0 and first_command:
            out.append(f"{indent}/// {first_command}")
            continue
        prefix = ""
        if n in closes_before:
            prefix, in_example, in_span = "\\endcode ", False, False
        if in_example:
            text = texts[n]
        else:
            text, in_span = escape_text(texts[n], in_span)
        text = prefix + text
        if n in opens:
            text, in_example = f"{text} \\code{{.cpp}}".lstrip(), True
        if n in closes_on:
            text += " \\endcode"
        out.append(f"{indent}/// {text}".rstrip())
    return out


def is_declaration(line):
    """Whether a code LINE can start a declaration that a comment above it documents."""
    stripped = line.strip()
    return not (stripped.startswith(("#", "}")) or ACCESS_LABEL.match(stripped))


def trailing_doc(line, at):
    """LINE with its comment from column AT made the documentation of the member before it,
    when it is one."""
    code, comment = line[:at].rstrip(), line[at + 2:].strip()
    closes_scope = code.lstrip().startswith("}")
    if closes_scope or not code.endswith((";", ",", "}")) or comment.startswith("NOLINT"):
        return line
    text, _ = escape_text(comment, False)
    return f"{line[:at]}///< {text}"


def filtered(lines):
    """The header's LINES as Doxygen is to read them."""
    out = []
    header = 0
    while header < len(lines) and lines[header].lstrip().startswith("//"):
        header += 1
    out += as_doc(lines[:header], first_command="\\file")
    scopes = Scopes()
    block = []
    continued = False  # the line continues a preprocessor line
    for line in lines[header:]:
        stripped = line.strip()
        if stripped.startswith("//") and not continued:
            if not block and not scopes.between_statements():
                out.append(line)
            else:
                block.append(line)
            continue
        if block:
            documents = stripped and is_declaration(line) and scopes.between_statements()
            out += as_doc(block) if documents else block
            block = []
        if continued or stripped.startswith("#"):
            continued = stripped.endswith("\\")
            out.append(line)
            continue
        at_member_scope = scopes.declaring()
        comment = scopes.scan(line)
        if comment is not None and at_member_scope and scopes.between_statements():
            line = trailing_doc(line, comment)
        out.append(line)
    return out + block


def main():
    with open(sys.argv[1], encoding="utf-8") as header:
        lines = header.read().split("\n")
    sys.stdout.write("\n".join(filtered(lines)))


if __name__ == "__main__":
    main()
