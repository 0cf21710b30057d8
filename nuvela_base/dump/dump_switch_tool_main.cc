// dump_switch_tool: makes key pairs and signed debug-dump switch files.
#include "nuvela_base/dump/dump_switch_tool.h"

int main(int argc, char** argv) {
  return nuvela::RunDumpSwitchTool(argc, argv);
}
