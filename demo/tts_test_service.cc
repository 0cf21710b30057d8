// tts_test_service: the local synthesis service as a process, for the
// synthesis demo's check and scripts/demo.sh tts-local. Test-only.
//
//   tts_test_service [--port N] [--report-port N]
//                       serves on 127.0.0.1 (at port N, else a free one),
//                       prints "port <n>", "ca <file>" and "report <url>",
//                       and serves until stdin closes
//
// Each request is answered with a 440 Hz tone of 80 ms per character of its
// text (Ogg Opus in server-sent events); "request <text>" is printed for
// each. The report URL takes the key-metrics reports (on 127.0.0.1) and
// prints "received report <path> <bytes>" for each.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "nuvela_base/http/test/test_http_server.h"
#include "sdk/voxcore/tts/test/local_synthesis_service.h"

namespace {

// A port number 1 to 65535 from |text|; 0 when it is none.
uint16_t PortOf(const char* text) {
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  return *text && !*end && value > 0 && value < 65536
             ? static_cast<uint16_t>(value)
             : 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  uint16_t report_port = 0;
  for (int i = 1; i < argc; i += 2) {
    const bool valued = i + 1 < argc;
    if (valued && !strcmp(argv[i], "--port") && PortOf(argv[i + 1])) {
      port = PortOf(argv[i + 1]);
    } else if (valued && !strcmp(argv[i], "--report-port") &&
               PortOf(argv[i + 1])) {
      report_port = PortOf(argv[i + 1]);
    } else {
      fputs("usage: tts_test_service [--port N] [--report-port N]\n", stderr);
      return 2;
    }
  }
  nuvela::test::LocalSynthesisService service;
  if (!service.Start(port)) {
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
  if (!reports.Start(nullptr, report_port)) {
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
