"""Checks that the public header lists exactly the configuration keys the
SDK reads, the ones "setPrivateConfig" sets.

The keys read: every member of BaseConfigKeys (config_center.h) that code
outside the tests uses, and every CA-file key constant ("k...CaFileKey").
The keys listed: the quoted names that open a line of the setPrivateConfig
section of zr_realtime_asr.h. Keys read but not listed, and keys listed
but not read, fail, named.

  check_private_config_docs.py SOURCE_ROOT
"""
import os
import re
import sys

HEADER = "sdk/voxcore/include/zr_realtime_asr.h"
KEYS = "nuvela_base/config_center/config_center.h"
MEMBER = re.compile(r'std::string\s+(\w+)\s*=\s*"([^"]+)"\s*;', re.S)
CA_KEY = re.compile(r'const char (k\w*CaFileKey)\[\]\s*=\s*"([^"]+)"')
LISTED = re.compile(r'^//   "([^"]+)" \(', re.M)
SKIPPED_DIRS = {"out", "test", ".git"}


def sources(root):
    for directory, subdirs, files in os.walk(root):
        subdirs[:] = [d for d in subdirs if d not in SKIPPED_DIRS
                      and not d.startswith(".")]
        for name in files:
            if (name.endswith((".cc", ".mm")) and "unittest" not in name
                    and "benchmark" not in name and "fuzzer" not in name):
                path = os.path.join(directory, name)
                with open(path, errors="replace") as f:
                    yield path, f.read()


def main(root):
    with open(os.path.join(root, KEYS)) as f:
        text = f.read()
    block = text[text.index("struct BaseConfigKeys"):]
    block = block[:block.index("};")]
    members = dict(MEMBER.findall(block))
    if not members:
        raise SystemExit("found no keys in %s: the struct moved?" % KEYS)
    read = set()
    for _, code in sources(root):
        for member, key in members.items():
            if re.search(r"\.%s\b" % member, code):
                read.add(key)
        read.update(key for _, key in CA_KEY.findall(code))
    with open(os.path.join(root, HEADER)) as f:
        header = f.read()
    section = header[header.index('"setPrivateConfig"'):]
    section = section[:section.index('\n// "', 1)]
    listed = set(LISTED.findall(section))
    failed = False
    for key in sorted(read - listed):
        print("read but not listed in %s: %s" % (HEADER, key))
        failed = True
    for key in sorted(listed - read):
        print("listed in %s but read by nothing: %s" % (HEADER, key))
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
