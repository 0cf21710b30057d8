// tts_test_service: the local synthesis service as a process, for the
// synthesis demo's check and scripts/demo.sh tts-local. Test-only.
//
//   tts_test_service    serves on 127.0.0.1, prints "port <n>", "ca <file>"
//                       and "report <url>", and serves until stdin closes
//
// Each request is answered with a 440 Hz tone of 80 ms per character of its
// text (Ogg Opus in server-sent events); "request <text>" is printed for
// each. The report URL takes the key-metrics reports (on 127.0.0.1) and
// prints "received report <path> <bytes>" for each.

#include <stdio.h>

#include <mutex>
#include <string>

#include "nuvela_base/http/test/test_http_server.h"
#include "sdk/voxcore/tts/test/local_synthesis_service.h"

int main(int argc, char** /*argv*/) {
  if (argc != 1) {
    fputs("usage: tts_test_service\n", stderr);
    return 2;
  }
  nuvela::test::LocalSynthesisService service;
  if (!service.Start()) {
    fputs("cannot start the service\n", stderr);
    return 1;
  }
  static std::mutex print;
  nuvela::test::TestHttpServer reports;
  reports.SetHandler([](const nuvela::test::RecordedRequest& request) {
    {
      std::lock_guard<std::mutex> hold(print);
      printf("received report %s %zu\n", request.path.c_str(),
             request.body.size());
      fflush(stdout);
    }
    nuvela::test::TestReply reply;
    reply.body = R"({"bytes_errinfo":"success"})";
    return reply;
  });
  if (!reports.Start()) {
    fputs("cannot start the report service\n", stderr);
    return 1;
  }
  {
    std::lock_guard<std::mutex> hold(print);
    printf("port %u\nreport %s\nca %s\n", service.port(),
           reports.Url("/quality").c_str(), service.ca_file().c_str());
    fflush(stdout);
  }
  while (getchar() != EOF) {
  }
  return 0;
}
