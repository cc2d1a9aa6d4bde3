#!/usr/bin/env python3
"""Writes the _clsOnd function table of Ondrel.idl as an X-macro list for the C++ code that binds it.

    gen_interface.py Ondrel.idl clsOnd_functions.inc

The definition is the one source of the interface's members, their order and their DISPIDs: the server's
dispatch table, the clsOnd forwarding members and the C++ client's function table, proxy and wrappers are all
expanded from this list. Anything the list cannot express, or a DISPID that breaks the numbering rule, stops
the build here rather than surfacing as a mismatch at run time.
"""

import re
import sys

INHERITED = {"IDispatch": 7}
TYPES = {"short": "I2", "long": "I4", "BSTR": "Bstr"}
METHOD_BASE = 0x60030000
PROPERTY_BASE = 0x68030000


def fail(line, message):
    sys.exit(f"{sys.argv[1]}:{line}: {message}")


def parse_param(line, text):
    m = re.fullmatch(r"\s*\[([^\]]*)\]\s*(\w+)\s*(\*?)\s*(\w*)\s*", text)
    if not m:
        fail(line, f"cannot read the parameter '{text.strip()}'")
    flags = {f.strip() for f in m.group(1).split(",")}
    if m.group(2) not in TYPES:
        fail(line, f"type {m.group(2)} has no C++ binding")
    return {"flags": flags, "type": TYPES[m.group(2)], "ref": m.group(3) == "*", "name": m.group(4)}


def read_functions(idl):
    body = re.search(r"interface\s+_clsOnd\s*:\s*(\w+)\s*\{(.*?)\};", idl, re.S)
    if not body:
        sys.exit(f"{sys.argv[1]}: no interface _clsOnd")
    base = body.group(1)
    if base not in INHERITED:
        sys.exit(f"{sys.argv[1]}: _clsOnd derives from {base}, which has no binding")
    first_line = idl[: body.start(2)].count("\n") + 1
    functions = []
    for offset, text in enumerate(body.group(2).split("\n")):
        line = first_line + offset
        text = text.split("//")[0].strip()
        if not text:
            continue
        m = re.fullmatch(r"\[id\((0x[0-9a-fA-F]+|\d+)\)(?:,\s*(propget|propput))?\]\s*HRESULT\s+(\w+)\((.*)\);", text)
        if not m:
            fail(line, f"cannot read the member '{text}'")
        params = [parse_param(line, p) for p in re.findall(r"\[[^\]]*\][^,]*", m.group(4))]
        functions.append({"line": line, "dispid": int(m.group(1), 0), "kind": m.group(2) or "method",
                          "name": m.group(3), "params": params})
    return INHERITED[base], functions


def shape(f):
    """The macro a function expands through, and its arguments after the name."""
    p, line = f["params"], f["line"]
    retval = lambda q: q["ref"] and q["flags"] == {"out", "retval"}
    inout = lambda q: q["ref"] and q["flags"] == {"in", "out"}
    byvalue = lambda q: not q["ref"] and q["flags"] == {"in"} and q["name"]
    if f["kind"] == "propget":
        if len(p) == 1 and retval(p[0]):
            return "ONDREL_PROPGET", [p[0]["type"]]
    elif f["kind"] == "propput":
        if len(p) == 1 and inout(p[0]) and not p[0]["name"]:
            return "ONDREL_PROPPUT", [p[0]["type"]]
    elif not p:
        return "ONDREL_METHOD", []
    elif len(p) == 1 and inout(p[0]) and p[0]["name"]:
        return "ONDREL_METHOD_REF", [p[0]["type"], p[0]["name"]]
    elif len(p) == 1 and retval(p[0]):
        return "ONDREL_METHOD_RET", [p[0]["type"]]
    elif len(p) == 2 and byvalue(p[0]) and retval(p[1]):
        return "ONDREL_METHOD_IN_RET", [p[0]["type"], p[0]["name"], p[1]["type"]]
    fail(line, f"{f['name']}: this shape of member has no C++ binding")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: gen_interface.py Ondrel.idl clsOnd_functions.inc")
    with open(sys.argv[1], encoding="utf-8") as f:
        idl = f.read()
    inherited, functions = read_functions(idl)
    first_index = {}
    rows = []
    for slot, f in enumerate(functions):
        index = inherited + slot
        first_index.setdefault(f["name"], index)
        base = METHOD_BASE if f["kind"] == "method" else PROPERTY_BASE
        if f["dispid"] != base + 4 * first_index[f["name"]]:
            fail(f["line"], f"{f['name']}: DISPID 0x{f['dispid']:08X} is not 0x{base + 4 * first_index[f['name']]:08X}"
                 " (the base plus 4 x the table index of the member's first function)")
        macro, args = shape(f)
        fields = [f["name"]] + args + ["0x%08X" % f["dispid"], str(slot)]
        rows.append(f"{macro}({', '.join(fields)})")
    out = [
        "// Generated at build time from Ondrel.idl by gen_interface.py; do not edit.",
        "//",
        "// The _clsOnd function table after the inherited functions, in table order, for the X-macro expansions",
        "// that bind it. Define the forms you need, then include this file; it undefines all of them. A form left",
        "// undefined expands to nothing. Type is I2, I4 or Bstr (platform::VarType); Slot counts from 0 after the",
        "// inherited functions (table index Slot + ONDREL_CLSOND_INHERITED).",
        "//   ONDREL_PROPGET(Name, Type, Dispid, Slot)                    [out, retval] Type*",
        "//   ONDREL_PROPPUT(Name, Type, Dispid, Slot)                    [in, out] Type*",
        "//   ONDREL_METHOD(Name, Dispid, Slot)                           ()",
        "//   ONDREL_METHOD_REF(Name, Type, Param, Dispid, Slot)          ([in, out] Type* Param)",
        "//   ONDREL_METHOD_RET(Name, Type, Dispid, Slot)                 ([out, retval] Type*)",
        "//   ONDREL_METHOD_IN_RET(Name, InType, Param, Type, Dispid, Slot) ([in] InType Param, [out, retval] Type*)",
        "",
        "#ifndef ONDREL_CLSOND_INHERITED",
        f"#define ONDREL_CLSOND_INHERITED {inherited}",
        f"#define ONDREL_CLSOND_FUNCTIONS {len(functions)}",
        "#endif",
        "",
    ]
    forms = ["ONDREL_PROPGET", "ONDREL_PROPPUT", "ONDREL_METHOD", "ONDREL_METHOD_REF", "ONDREL_METHOD_RET",
             "ONDREL_METHOD_IN_RET"]
    for form in forms:
        out += [f"#ifndef {form}", f"#define {form}(...)", "#endif"]
    out.append("")
    out += rows
    out.append("")
    out += [f"#undef {form}" for form in forms]
    text = "\n".join(out) + "\n"
    try:
        with open(sys.argv[2], encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
