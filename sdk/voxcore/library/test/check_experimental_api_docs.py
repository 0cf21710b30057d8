"""Checks that the public headers name everything CallExperimentalAPI takes.

The names come from the code that parses the JSON: every api it compares
("*api == ...") and every key it looks up (Find...Key) in the parsing
function. Each must appear, quoted, in the public header of its object.
Missing names fail, listed.

  check_experimental_api_docs.py SOURCE_ROOT
"""
import os
import re
import sys

# (parser source, function whose body parses, public header)
PARSERS = [
    ("sdk/voxcore/asr/zr_realtime_asr_impl.cc",
     "ZRRealtimeASRImpl::CallExperimentalAPI",
     "sdk/voxcore/include/zr_realtime_asr.h"),
    ("sdk/voxcore/tts/internal/tts_experimental_settings.cc",
     "TTSExperimentalSettings::Apply",
     "sdk/voxcore/include/zr_realtime_tts.h"),
]
# The envelope every header describes once.
ENVELOPE = {"api", "params"}

API = re.compile(r'\*api\s*==\s*"([^"]+)"')
KEY = re.compile(r'Find\w*Key(?:Const)?\(\s*"([^"]+)"')


def function_body(text, name):
    start = text.find(name + "(")
    if start < 0:
        raise SystemExit("no %s in the parser source" % name)
    end = text.find("\n}\n", start)
    return text[start:end]


def main(root):
    missing = []
    for source, function, header in PARSERS:
        with open(os.path.join(root, source)) as f:
            body = function_body(f.read(), function)
        with open(os.path.join(root, header)) as f:
            documented = f.read()
        names = set(API.findall(body)) | set(KEY.findall(body))
        if not names - ENVELOPE:
            raise SystemExit("found no names in %s: the parser moved?" % source)
        for name in sorted(names - ENVELOPE):
            if '"%s"' % name not in documented:
                missing.append("%s: %s" % (header, name))
    for line in missing:
        print("undocumented experimental API name, " + line)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
