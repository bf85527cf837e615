#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Builds the framework's API reference with the build's Doxyfile into a temporary folder and
checks it:
- Doxygen ends without a warning (but for the one it gives on correct code, below);
- the filter hands Doxygen every header line for line, with only comments changed;
- every installed header has its file page, which opens with the header's leading comment;
- every class and member with a comment directly above it has that comment as documentation,
  and no page shows an escape the filter added;
- each namespace of the framework has its page, and nothing of a `detail` namespace or a
  private `Impl` class has one; no page names the source tree's path;
- every name the README's list of installed headers gives is in the reference, and each class
  among them has its page.

usage: check_reference.py DOXYGEN DOXYFILE SOURCE_DIR"""
import html
import os
import re
import runpy
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

doxygen, doxyfile, source = sys.argv[1:4]
include = os.path.join(source, "include")
NAMESPACES = ["hardenix", "hardenix::bus", "hardenix::dbusutil", "hardenix::proxy",
              "hardenix::policykit1"]
# Doxygen's reading of a class template that derives from itself with other arguments (the
# usual way to take a lambda's signature from its operator()): correct code, which no setting
# quiets.
KNOWN_WARNING = "Detected potential recursive class relation"
problems = []


def check(ok, what):
    if not ok:
        problems.append(what)
    return ok


def installed_headers():
    root = os.path.join(include, "hardenix")
    return sorted(os.path.relpath(os.path.join(d, f), include)
                  for d, _, files in os.walk(root) for f in files if f.endswith(".h"))


def build(out):
    """Runs Doxygen with the build's configuration, writing into OUT; returns its warnings."""
    with open(doxyfile) as f:
        config = f.read()
    config += (f"\nOUTPUT_DIRECTORY = {out}\nGENERATE_TAGFILE = {out}/hardenix.tag\n"
               f"WARN_LOGFILE = {out}/warnings\nQUIET = YES\n"
               "GENERATE_XML = YES\nXML_PROGRAMLISTING = NO\n")
    done = subprocess.run([doxygen, "-"], input=config, text=True, capture_output=True)
    if done.returncode != 0:
        sys.exit(f"FAILED: doxygen exited with {done.returncode}:\n{done.stderr}")
    with open(os.path.join(out, "warnings")) as f:
        return [w for w in re.split(r"\n(?=\S)", f.read().strip()) if w]


def header_filter():
    """The filter function that the Doxyfile runs on each header (loaded here rather than run
    once a header)."""
    with open(doxyfile) as f:
        match = re.search(r'^FILTER_PATTERNS\s*=\s*"\*\.h=[^"]* (\S+\.py)"', f.read(), re.M)
    if not match:
        sys.exit("FAILED: the Doxyfile runs no Python filter on the headers")
    return runpy.run_path(match.group(1))["filtered"]


def check_filter_changes_comments_only(filtered, header):
    """Each line the filter gives is the header's line, or that line with a `//` comment made a
    documentation comment: the code before the comment is unchanged."""
    path = os.path.join(include, header)
    with open(path) as f:
        lines = f.read().split("\n")
    given = filtered(lines)
    if not check(len(given) == len(lines),
                 f"{header}: the filter gives {len(given)} lines for {len(lines)}"):
        return
    changed = 0
    for number, (line, out) in enumerate(zip(lines, given), 1):
        if line == out:
            continue
        changed += 1
        first_difference = next((i for i, (a, b) in enumerate(zip(line, out)) if a != b),
                                min(len(line), len(out)))
        check(line[:first_difference].endswith("//") and out[first_difference] in "/<",
              f"{header}:{number}: the filter changed code: {line!r} -> {out!r}")
    check(changed > 0, f"{header}: the filter made no documentation of its comments")


def text_of(page):
    """The words of an HTML page, tags and entities undone, spaces collapsed."""
    with open(page, encoding="utf-8") as f:
        text = re.sub(r"<[^>]+>", " ", f.read())
    return " ".join(html.unescape(text).split())


def squeezed(text):
    """TEXT without white space: links and code spans set apart by tags compare alike."""
    return "".join(text.split())


def leading_sentence(header):
    """The first line of the header's leading comment after its SPDX line, as a reader sees
    it (code spans without their backticks)."""
    with open(os.path.join(include, header)) as f:
        for line in f:
            if "SPDX-License-Identifier" not in line:
                return " ".join(line.strip().lstrip("/").replace("`", "").split())
    return ""


def tag_compounds(out):
    """Doxygen's tag file: (kind, qualified name, page, member names) of each compound; a file
    is named by its path."""
    root = ET.parse(os.path.join(out, "hardenix.tag")).getroot()
    for compound in root.iter("compound"):
        page = compound.findtext("filename")
        if page and not page.endswith(".html"):
            page += ".html"
        name = compound.findtext("name")
        if compound.get("kind") == "file":
            name = os.path.normpath(os.path.join(compound.findtext("path") or "", name))
        members = [m.findtext("name") for m in compound.findall("member")]
        yield compound.get("kind"), name, page, members


def has_text(element):
    return element is not None and "".join(element.itertext()).strip() != ""


def xml_declarations(out):
    """Doxygen's XML: (header, line, name, described) of each class and member it lists; the
    header as included (hardenix/bus/error.h)."""
    xml_dir = os.path.join(out, "xml")
    for name in os.listdir(xml_dir):
        if name == "index.xml" or not name.endswith(".xml"):
            continue
        root = ET.parse(os.path.join(xml_dir, name)).getroot()
        for element in root.iter():
            if element.tag not in ("compounddef", "memberdef") or \
                    element.get("kind") in ("file", "namespace", "page", "dir"):
                continue
            location = element.find("location")
            if location is None or not location.get("file", "").endswith(".h"):
                continue
            label = element.findtext("qualifiedname") or element.findtext("compoundname")
            described = has_text(element.find("briefdescription")) or \
                has_text(element.find("detaileddescription"))
            yield location.get("file"), int(location.get("line")), label, described


def commented_above(lines, line):
    """Whether the declaration named on LINE (1-based) of a header's LINES has a `//` comment
    directly above it (above its template heads and the lines it spans)."""
    above = line - 2
    while above >= 0 and lines[above].strip() and not lines[above].strip().startswith("//") \
            and not lines[above].rstrip().endswith((";", "{", "}", ":")):
        above -= 1
    return above >= 0 and lines[above].strip().startswith("//")


def check_comments_documented(out):
    """Every class and member whose declaration has a comment directly above it carries that
    comment as its documentation."""
    lines = {}
    for path, line, label, described in xml_declarations(out):
        header = os.path.relpath(path, include) if os.path.isabs(path) else path
        if header not in lines:
            with open(os.path.join(include, header)) as f:
                lines[header] = f.read().split("\n")
        check(described or not commented_above(lines[header], line),
              f"{header}:{line}: {label} has a comment above it but no documentation")


def readme_names():
    """The C++ names in code spans of the README's list of installed headers, without call
    parentheses or template arguments; the headers' paths and the standard library's names
    left out."""
    with open(os.path.join(source, "README.md")) as f:
        text = f.read()
    heading = "### The installed headers"
    if heading not in text:
        sys.exit(f"FAILED: the README has no section {heading!r}")
    section = text.split(heading, 1)[1].split("\n#", 1)[0]
    items = re.findall(r"^- `hardenix/.*?(?=^- |^$|\Z)", section, re.M | re.S)
    names = set()
    for item in items:
        for span in re.findall(r"`([^`]+)`", item):
            name = re.sub(r"(\(\)|<\w+>)$", "", span)
            if re.fullmatch(r"[A-Za-z_]\w*(::\w+)*", name) and not name.startswith("std::"):
                names.add(name)
    return names


def check_file_pages(headers, pages, html_dir):
    """Each header has its page, which says what its leading comment says."""
    for header in headers:
        page = pages.get(("file", os.path.normpath(os.path.join(include, header))))
        if not check(page and os.path.exists(os.path.join(html_dir, page)),
                     f"{header}: no file page"):
            continue
        sentence = leading_sentence(header)
        said = squeezed(text_of(os.path.join(html_dir, page)))
        check(sentence and squeezed(sentence) in said,
              f"{header}: its page does not say {sentence!r}")


def check_namespaces(compounds, pages, html_dir):
    """The framework's namespaces have their pages; detail namespaces and Impl classes none."""
    for namespace in NAMESPACES:
        page = pages.get(("namespace", namespace))
        check(page and os.path.exists(os.path.join(html_dir, page)),
              f"no page for the namespace {namespace}")
    private = re.compile(r"(^|::)(detail|Impl)(::|$)")
    hidden = [name for _, name, _, _ in compounds if private.search(name)]
    check(not hidden, f"private parts in the reference: {hidden}")
    private_page = re.compile(r"_1_1(detail|Impl)(_1_1|-|\.html)")
    leaked = [page for page in os.listdir(html_dir) if private_page.search(page)]
    check(not leaked, f"pages of private parts: {leaked}")


def check_no_source_paths(html_dir):
    """No page names a path of the tree it was built from (a package's pages would name the
    build machine's folders)."""
    named = [page for page in sorted(os.listdir(html_dir)) if page.endswith(".html")
             and os.path.abspath(source) in open(os.path.join(html_dir, page)).read()]
    check(not named, f"pages that name the source tree {source}: {named[:10]}")


def check_no_shown_escapes(headers, html_dir):
    """No page shows an escape of the filter's (a backslash before a character Doxygen would
    read as markup) where the headers have none: Doxygen undid every one."""
    written = ""
    for header in headers:
        with open(os.path.join(include, header)) as f:
            written += f.read()
    escape = re.compile(r"\\(?:[@<>#%&$]|::)")
    for page in sorted(os.listdir(html_dir)):
        if page.endswith(".html") and not page.endswith("_source.html"):
            shown = {m for m in escape.findall(text_of(os.path.join(html_dir, page)))
                     if m not in written}
            check(not shown, f"{page} shows the escapes {sorted(shown)}")


def check_readme_names(compounds, html_dir):
    """Each name of the README's list is in the reference; each class among them has a page."""
    known = {}
    for kind, name, page, members in compounds:
        known[name] = (kind, page)
        for member in members:
            known.setdefault(f"{name}::{member}", ("member", None))
    names = readme_names()
    for name in sorted(names):
        hits = [(q, kind, page) for q, (kind, page) in known.items()
                if q == f"hardenix::{name}" or q.endswith(f"::{name}")]
        check(hits, f"the README names {name}, which the reference does not have")
        for qualified, kind, page in hits:
            if kind in ("class", "struct"):
                check(os.path.exists(os.path.join(html_dir, page)),
                      f"the class {qualified} has no page {page}")
    return len(names)


def main():
    headers = installed_headers()
    with tempfile.TemporaryDirectory(prefix="hardenix-doc.") as out:
        warnings = build(out)
        unexpected = [w for w in warnings if KNOWN_WARNING not in w]
        check(not unexpected, "Doxygen warns:\n" + "\n".join(unexpected))

        filtered = header_filter()
        for header in headers:
            check_filter_changes_comments_only(filtered, header)
        check_comments_documented(out)

        compounds = list(tag_compounds(out))
        pages = {(kind, name): page for kind, name, page, _ in compounds}
        html_dir = os.path.join(out, "html")
        check_file_pages(headers, pages, html_dir)
        check_namespaces(compounds, pages, html_dir)
        check_no_source_paths(html_dir)
        check_no_shown_escapes(headers, html_dir)
        names = check_readme_names(compounds, html_dir)

    if problems:
        sys.exit("FAILED:\n" + "\n".join(problems))
    print(f"ok: {len(headers)} headers, their pages, the namespaces and the README's {names} "
          "names are in the reference, without warnings")


if __name__ == "__main__":
    main()
