#!/usr/bin/env python3
"""The interface generator: what it writes for each shape of member, and the definitions it refuses (so that a
faulty one stops the build instead of surfacing as a mismatch at run time)."""

import os
import subprocess
import sys
import tempfile
import unittest

GENERATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "interface",
                         "gen_interface.py")

HEAD = """library L {
    interface _clsOnd : IDispatch {
"""
TAIL = """    };
};
"""


def generate(members):
    with tempfile.TemporaryDirectory() as d:
        idl, out = os.path.join(d, "L.idl"), os.path.join(d, "out.inc")
        with open(idl, "w") as f:
            f.write(HEAD + members + TAIL)
        run = subprocess.run([sys.executable, GENERATOR, idl, out], capture_output=True, text=True)
        text = ""
        if run.returncode == 0:
            with open(out) as f:
                text = f.read()
        return run.returncode, run.stderr, text


class Generator(unittest.TestCase):
    def test_every_shape(self):
        code, err, text = generate(
            "        [id(0x6803001c), propget] HRESULT Port([out, retval] short*);\n"
            "        [id(0x6803001c), propput] HRESULT Port([in, out] short*);\n"
            "        [id(0x60030024)] HRESULT ConnectDialUp([in, out] long* modembaud);\n"
            "        [id(0x60030028)] HRESULT GetPacket([out, retval] BSTR*);\n"
            "        [id(0x6003002c)] HRESULT Disconnect();  // a comment\n"
            "        [id(0x60030030)] HRESULT WaitPacket([in] long TimeOut, [out, retval] BSTR*);\n")
        self.assertEqual(code, 0, err)
        rows = [line for line in text.splitlines() if line.startswith("ONDREL_") and "(" in line
                and not line.startswith(("#", "ONDREL_CLSOND"))]
        self.assertEqual(rows, [
            "ONDREL_PROPGET(Port, I2, 0x6803001C, 0)",
            "ONDREL_PROPPUT(Port, I2, 0x6803001C, 1)",
            "ONDREL_METHOD_REF(ConnectDialUp, I4, modembaud, 0x60030024, 2)",
            "ONDREL_METHOD_RET(GetPacket, Bstr, 0x60030028, 3)",
            "ONDREL_METHOD(Disconnect, 0x6003002C, 4)",
            "ONDREL_METHOD_IN_RET(WaitPacket, I4, TimeOut, Bstr, 0x60030030, 5)",
        ])
        self.assertIn("#define ONDREL_CLSOND_INHERITED 7", text)
        self.assertIn("#define ONDREL_CLSOND_FUNCTIONS 6", text)

    def test_refusals(self):
        cases = [
            ("a DISPID off the rule", "        [id(0x60030020)] HRESULT F();\n", "L.idl:3: F: DISPID 0x60030020 is not"),
            ("a Let whose DISPID is not its Get's",
             "        [id(0x6803001c), propget] HRESULT P([out, retval] short*);\n"
             "        [id(0x68030020), propput] HRESULT P([in, out] short*);\n", "L.idl:4: P: DISPID 0x68030020 is not"),
            ("a type without binding", "        [id(0x6003001c)] HRESULT F([in] double x);\n", "L.idl:3: type double"),
            ("a shape without binding",
             "        [id(0x6003001c)] HRESULT F([in] short a, [in] short b);\n", "L.idl:3: F: this shape"),
            ("an unreadable member", "        [id(0x6003001c)] HRESULT F(\n", "L.idl:3: cannot read"),
        ]
        for what, members, message in cases:
            with self.subTest(what):
                code, err, _ = generate(members)
                self.assertNotEqual(code, 0)
                self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
