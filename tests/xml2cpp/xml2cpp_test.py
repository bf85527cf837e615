#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""hardenix-xml2cpp: the C++ type of every kind of D-Bus type, and documents that it refuses
with a message instead of writing a header that would not compile or would serve something
else than the document says.

usage: xml2cpp_test.py PATH_TO_hardenix-xml2cpp"""
import importlib.machinery
import importlib.util
import os
import re
import subprocess
import sys
import tempfile
import unittest

GENERATOR = sys.argv.pop(1)


def load_generator():
    loader = importlib.machinery.SourceFileLoader("xml2cpp", GENERATOR)
    module_spec = importlib.util.spec_from_loader("xml2cpp", loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module


xml2cpp = load_generator()


def document(members):
    return f'<node><interface name="com.example.T">{members}</interface></node>'


class TypesTest(unittest.TestCase):
    def test_each_type_maps_to_its_cpp_type(self):
        cases = {
            "y": "uint8_t", "b": "bool", "n": "int16_t", "q": "uint16_t", "i": "int32_t",
            "u": "uint32_t", "x": "int64_t", "t": "uint64_t", "d": "double",
            "s": "std::string", "o": "hardenix::bus::ObjectPath", "g": "hardenix::bus::Signature",
            "h": "hardenix::bus::UnixFd", "v": "hardenix::bus::Variant",
            "as": "std::vector<std::string>",
            "aay": "std::vector<std::vector<uint8_t>>",
            "a{sv}": "std::map<std::string, hardenix::bus::Variant>",
            "(is)": "std::tuple<int32_t, std::string>",
            "a{s(ia{ub})}":
                "std::map<std::string, std::tuple<int32_t, std::map<uint32_t, bool>>>",
        }
        for signature, want in cases.items():
            with self.subTest(signature=signature):
                self.assertEqual(xml2cpp.cpp_type(signature), want)

    def test_incomplete_or_several_types_are_refused(self):
        for signature in ["", "a", "a{s", "a{sv", "(i", "()", "z", "ii", "a{sv}s"]:
            with self.subTest(signature=signature):
                with self.assertRaises(xml2cpp.Fail):
                    xml2cpp.cpp_type(signature)

    def test_numbers_go_by_value_and_the_rest_by_reference(self):
        self.assertEqual(xml2cpp.parameter("u", "n"), "uint32_t n")
        self.assertEqual(xml2cpp.parameter("s", "n"), "const std::string& n")
        self.assertEqual(xml2cpp.parameter("ai", "n"), "const std::vector<int32_t>& n")


class DocumentsTest(unittest.TestCase):
    def generate(self, text):
        with tempfile.TemporaryDirectory() as work:
            source = os.path.join(work, "t.xml")
            output = os.path.join(work, "t.h")
            with open(source, "w") as f:
                f.write(text)
            run = subprocess.run([sys.executable, GENERATOR, source, output],
                                 capture_output=True, text=True)
            header = None
            if os.path.exists(output):
                with open(output) as f:
                    header = f.read()
            return run, header, source

    def test_refused_documents_write_nothing_and_say_why(self):
        cases = [
            ("<node>", "no element found"),
            ("<node/>", "declares no interface"),
            (document('<method name="M"><arg name="a" type="z"/></method>'), 'unknown type code "z"'),
            (document('<method name="M"><arg name="a" type="ii"/></method>'), "not a single complete type"),
            (document('<method name="1M"/>'), 'invalid member name "1M"'),
            (document('<property name="P" type="s" access="write"/>'), "property P: write-only"),
            (document('<property name="P" type="s" access="readonly"/>'), 'property P: access "readonly"'),
        ]
        for text, reason in cases:
            with self.subTest(text=text):
                run, header, source = self.generate(text)
                self.assertNotEqual(run.returncode, 0)
                self.assertIsNone(header)
                self.assertIn(f"hardenix-xml2cpp: {source}: ", run.stderr)
                self.assertIn(reason, run.stderr)

    def test_keyword_names_become_identifiers_and_stay_names_on_the_bus(self):
        run, header, _ = self.generate(document(
            '<method name="M"><arg name="class" type="s" direction="in"/>'
            '<arg name="sender" type="s" direction="in"/>'
            '<arg type="u" direction="out"/></method>'))
        self.assertEqual(run.returncode, 0, run.stderr)
        for part in ["hardenix::bus::Result<uint32_t> M(const std::string& class_, const std::string& sender_,",
                     'hardenix::dbusutil::In{"class", "sender"}, hardenix::dbusutil::Out{"arg2"}',
                     "M(hardenix::bus::Sender sender, const std::string& class_, const std::string& sender_)"]:
            # Long declarations are wrapped: compare with every line break and indent as one space.
            self.assertIn(part, re.sub(r"\(\s+", "(", re.sub(r"\s+", " ", header)))

    def test_a_long_list_of_names_is_wrapped_within_the_width(self):
        names = [f"argument_number_{i}" for i in range(8)]
        args = "".join(f'<arg name="{name}" type="s" direction="in"/>' for name in names)
        run, header, _ = self.generate(document(f'<method name="M">{args}</method>'))
        self.assertEqual(run.returncode, 0, run.stderr)
        listed = re.search(r"hardenix::dbusutil::In\{([^}]*)\}", header)
        self.assertIsNotNone(listed)
        self.assertEqual(re.findall(r'"([^"]+)"', listed.group(1)), names)
        self.assertIn("\n", listed.group(1))  # it fits no line
        width = max(len(line) for line in header.splitlines() if '"argument_number_' in line)
        self.assertLessEqual(width, 100)


if __name__ == "__main__":
    unittest.main()
