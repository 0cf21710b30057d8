"""Checks that a library exports exactly the public interface.

The expected set comes from the public headers as they stand: every
function ZR_VOXCORE_EXPORT marks, every out-of-line member of a class it
marks, and every Objective-C @interface (gcc's runtime links a class through
its __objc_class_name_ symbol). The actual set is what `nm -D --defined-only`
lists. Any difference fails, naming the symbols.

  check_exports.py LIBRARY HEADER_DIR
"""
import glob
import os
import re
import subprocess
import sys

FUNCTION = re.compile(r"ZR_VOXCORE_EXPORT\s+[\w\s\*&:]*?\b(\w+)\s*\(")
CLASS = re.compile(r"class\s+ZR_VOXCORE_EXPORT\s+(\w+)[^;{]*\{")
INTERFACE = re.compile(r"^@interface\s+(\w+)\s*:", re.M)
NAMESPACE = re.compile(r"^namespace\s+(\w+)\s*\{", re.M)
MEMBER = re.compile(r"^\s*(?:static\s+)?[\w:<>\*&\s]+?\b(\w+)\s*\([^;{]*\)\s*;",
                    re.M)


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def class_body(text, start):
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return text[start:i]
    raise ValueError("unbalanced class body")


def expected_symbols(header_dir):
    expected = set()
    for path in sorted(glob.glob(os.path.join(header_dir, "*.h"))):
        if path.endswith("zr_voxcore_export.h"):
            continue
        text = strip_comments(open(path, encoding="utf-8").read())
        namespace = NAMESPACE.search(text)
        prefix = namespace.group(1) + "::" if namespace else ""
        classes = []
        for match in CLASS.finditer(text):
            body = class_body(text, match.end() - 1)
            classes.append((match.start(), match.start() + len(body)))
            for member in MEMBER.finditer(body):
                line = member.group(0)
                if "virtual" in line or "=" in line or "operator" in line:
                    continue
                expected.add(prefix + match.group(1) + "::" + member.group(1))
        for match in FUNCTION.finditer(text):
            if any(start <= match.start() <= end for start, end in classes):
                continue
            expected.add(match.group(1))
        for match in INTERFACE.finditer(text):
            expected.add("__objc_class_name_" + match.group(1))
    return expected


def exported_symbols(library):
    out = subprocess.run(["nm", "-D", "--defined-only", "-C", library],
                         check=True, capture_output=True, text=True).stdout
    symbols = set()
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) < 3:
            continue
        name = parts[2]
        # A member function's qualified name, without its parameters.
        symbols.add(re.sub(r"\(.*\)( const)?$", "", name))
    return symbols


def main():
    library, header_dir = sys.argv[1], sys.argv[2]
    expected = expected_symbols(header_dir)
    actual = exported_symbols(library)
    if not expected:
        print("no public symbols found in " + header_dir)
        return 1
    missing = sorted(expected - actual)
    extra = sorted(actual - expected)
    for name in missing:
        print("missing: " + name)
    for name in extra:
        print("not public: " + name)
    print("%d public symbols, %d exported" % (len(expected), len(actual)))
    return 1 if missing or extra else 0


if __name__ == "__main__":
    sys.exit(main())
