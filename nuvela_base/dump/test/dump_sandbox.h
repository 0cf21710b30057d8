// A debug-dump sandbox for tests of dump producers: a temporary dump root
// with a switch file signed by a key made at run time, a DumpWriter over it
// that runs its file work on a manual queue, and readers of the files.
//
//   nuvela::test::DumpSandbox sandbox;
//   sandbox.Start("\"audio_dsp_command\": true");   // switch on, writer made
//   producer.Run(sandbox.writer());
//   sandbox.Files("audio_dsp_command-");  // {name: contents}, queue drained
//
// Not thread-safe: one test thread drives the sandbox and its queue.
#ifndef NUVELA_BASE_DUMP_TEST_DUMP_SANDBOX_H_
#define NUVELA_BASE_DUMP_TEST_DUMP_SANDBOX_H_

#include <map>
#include <memory>
#include <string>

#include "base/files/scoped_temp_dir.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "nuvela_base/dump/dump_writer.h"

namespace nuvela {
namespace test {

class DumpSandbox {
 public:
  DumpSandbox();
  DumpSandbox(const DumpSandbox&) = delete;
  DumpSandbox& operator=(const DumpSandbox&) = delete;
  ~DumpSandbox();

  // Writes a switch holding the current time and |fields| (JSON members),
  // then makes a writer over the sandbox (empty |fields|: no switch file).
  void Start(const std::string& fields);

  // Runs the queued file work, then lists the dump files whose names begin
  // with |prefix|, with their contents.
  std::map<std::string, std::string> Files(const std::string& prefix = "");

  DumpWriter* writer() { return writer_.get(); }
  ManualDispatchQueue* queue() { return queue_.get(); }
  const std::string& root() const { return root_; }

 private:
  base::ScopedTempDir temp_;
  std::string root_;
  std::shared_ptr<ManualDispatchQueue> queue_;
  std::unique_ptr<DumpWriter> writer_;
};

}  // namespace test
}  // namespace nuvela

#endif  // NUVELA_BASE_DUMP_TEST_DUMP_SANDBOX_H_
