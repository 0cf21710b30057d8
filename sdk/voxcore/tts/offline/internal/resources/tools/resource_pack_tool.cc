// resource_pack_tool: writes a common resource file from section files.
//
//   resource_pack_tool [-k INDEX] [-p] [-e] OUTPUT [ID=FILE ...]
//
// Every required section not given holds a few placeholder bytes, or with
// -e the English sections of the small test lexicon (its OOV weights
// generated), which the SDK's English converter loads; ids are
// decimal or 0x-prefixed hexadecimal. The output is enciphered with the
// key of INDEX (default 1, the common pack's), so the SDK opens it; -p
// writes the plain pack instead.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "sdk/voxcore/tts/offline/internal/frontend/test/english_resource_builder.h"
#include "sdk/voxcore/tts/offline/internal/resources/resource_key.h"
#include "sdk/voxcore/tts/offline/internal/resources/test/resource_pack_builder.h"

namespace {

void Usage(FILE* out) {
  fprintf(out,
          "usage: resource_pack_tool [-k INDEX] [-p] [-e] OUTPUT [ID=FILE ...]\n"
          "  -k INDEX  key index 0 to 2 (default 1)\n"
          "  -p        write the plain pack, not enciphered\n"
          "  -e        English sections of the small test lexicon\n"
          "  ID=FILE   section ID (e.g. 0x00010002) read from FILE\n");
}

bool ReadFile(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *out = buffer.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace voxcore::offline;
  int key_index = kCommonResourceKeyIndex;
  bool plain_only = false;
  bool english = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (!strcmp(argv[i], "-h")) {
      Usage(stdout);
      return 0;
    } else if (!strcmp(argv[i], "-p")) {
      plain_only = true;
    } else if (!strcmp(argv[i], "-e")) {
      english = true;
    } else if (!strcmp(argv[i], "-k") && i + 1 < argc) {
      key_index = atoi(argv[++i]);
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if (i >= argc) {
    Usage(stderr);
    return 2;
  }
  const char* output = argv[i++];
  test::ResourcePackBuilder builder;
  if (english)
    test::AddEnglishSections(test::SmallEnglishResources(), &builder);
  for (; i < argc; ++i) {
    const char* eq = strchr(argv[i], '=');
    char* end = nullptr;
    unsigned long id = eq ? strtoul(argv[i], &end, 0) : 0;
    std::string bytes;
    if (!eq || end != eq || !IsKnownResourceSection(static_cast<uint32_t>(id))) {
      fprintf(stderr, "bad section argument: %s\n", argv[i]);
      return 2;
    }
    if (!ReadFile(eq + 1, &bytes)) {
      fprintf(stderr, "cannot read %s\n", eq + 1);
      return 1;
    }
    builder.SetSection(static_cast<uint32_t>(id), std::move(bytes));
  }
  std::string pack = builder.BuildPlain();
  ResourceKey key;
  if (!plain_only && !GetResourceKey(key_index, &key)) {
    fprintf(stderr, "unknown key index %d\n", key_index);
    return 2;
  }
  std::string bytes = plain_only ? pack : test::BuildResourceFile(pack, key);
  if (!test::WriteBytesToFile(output, bytes)) {
    fprintf(stderr, "cannot write %s\n", output);
    return 1;
  }
  printf("%s: %zu bytes (pack %zu bytes, %zu sections)\n", output,
         bytes.size(), pack.size(), builder.sections().size());
  return 0;
}
