// asr_test_service: the local recognition service with its fixed reply
// script, as a process, for the recognition demo's check. Test-only.
//
//   asr_test_service --write-wav FILE   writes 1.5 s of a 44.1 kHz stereo
//                                       tone and exits
//   asr_test_service [--error CODE] [--port N] [--report-port N]
//                    [--model-port N]   serves on 127.0.0.1 and 127.0.0.2
//                                       (at port N, else a free one),
//                                       prints "port <n>", "ca <file>" and
//                                       "report <url>", and serves until
//                                       stdin closes
//
// Replies: the partial "hello" after 0.5 s of audio, the final "hello
// world" (0 to 1000 ms) after 1 s, "final":1 on the end frame; with
// --error, the error reply CODE on a connection's first audio instead.
// The report URL takes the key-metrics reports of the demo's sessions (on
// 127.0.0.1) and prints "received report <path> <bytes>" for each. With
// --model-port, an HTTPS server of model files on 127.0.0.1 at that port,
// under an authority of its own (printed as "model-ca <file>" before the
// "ca" line), answers every request 404 and prints "received model <path>".

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "common_audio/wav_file.h"
#include "nuvela_base/http/test/test_http_server.h"
#include "sdk/voxcore/asr/test/pcm_generators.h"
#include "sdk/voxcore/c_interface/test/scripted_recognition_service.h"
#include "sdk/zub/ptt/websockets/test/test_certificates.h"

namespace {

constexpr char kUsage[] =
    "usage: asr_test_service --write-wav FILE |\n"
    "                        [--error CODE] [--port N] [--report-port N]\n"
    "                        [--model-port N]\n";

// A port number 1 to 65535 from |text|; 0 when it is none.
uint16_t PortOf(const char* text) {
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  return *text && !*end && value > 0 && value < 65536
             ? static_cast<uint16_t>(value)
             : 0;
}

int WriteWav(const char* path) {
  const std::vector<int16_t> pcm = nuvela::test::MakeSine(44100, 2, 1500);
  nuvela::WavWriter writer(path, 44100, 2, false);
  writer.WriteSamples(pcm.data(), pcm.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && !strcmp(argv[1], "--write-wav"))
    return WriteWav(argv[2]);
  int error_code = 0;
  uint16_t port = 0;
  uint16_t report_port = 0;
  uint16_t model_port = 0;
  for (int i = 1; i < argc; i += 2) {
    const bool valued = i + 1 < argc;
    if (valued && !strcmp(argv[i], "--error")) {
      error_code = atoi(argv[i + 1]);
    } else if (valued && !strcmp(argv[i], "--port") && PortOf(argv[i + 1])) {
      port = PortOf(argv[i + 1]);
    } else if (valued && !strcmp(argv[i], "--report-port") &&
               PortOf(argv[i + 1])) {
      report_port = PortOf(argv[i + 1]);
    } else if (valued && !strcmp(argv[i], "--model-port") &&
               PortOf(argv[i + 1])) {
      model_port = PortOf(argv[i + 1]);
    } else {
      fputs(kUsage, stderr);
      return 2;
    }
  }
  nuvela::test::ScriptedRecognitionService service;
  if (!service.Start(port)) {
    fputs("cannot start the service\n", stderr);
    return 1;
  }
  if (error_code)
    service.FailWith(error_code);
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
  nuvela::test::TestCertificateAuthority model_ca(" (model files)");
  nuvela::test::TestServerCertificate model_certificate;
  nuvela::test::TestHttpServer models;
  std::string model_ca_file;
  if (model_port) {
    char dir[] = "/tmp/nuvela_model_files_XXXXXX";
    model_certificate = model_ca.Issue("127.0.0.1");
    if (!mkdtemp(dir) || !model_certificate.certificate ||
        !model_ca.WriteCertificatePem(model_ca_file =
                                          std::string(dir) + "/ca.pem")) {
      fputs("cannot make the model files' authority\n", stderr);
      return 1;
    }
    models.SetHandler([](const nuvela::test::RecordedRequest& request) {
      {
        std::lock_guard<std::mutex> hold(print);
        printf("received model %s\n", request.path.c_str());
        fflush(stdout);
      }
      nuvela::test::TestReply reply;
      reply.status = 404;
      return reply;
    });
    if (!models.Start(&model_certificate, model_port)) {
      fputs("cannot start the model files service\n", stderr);
      return 1;
    }
    std::lock_guard<std::mutex> hold(print);
    printf("model-ca %s\n", model_ca_file.c_str());
  }
  {
    std::lock_guard<std::mutex> hold(print);
    printf("port %u\nreport %s\nca %s\n", service.server().port(),
           reports.Url("/quality").c_str(),
           service.server().ca_file().c_str());
    fflush(stdout);
  }
  while (getchar() != EOF) {
  }
  if (!model_ca_file.empty()) {
    models.Stop();
    unlink(model_ca_file.c_str());
    rmdir(model_ca_file.substr(0, model_ca_file.rfind('/')).c_str());
  }
  return 0;
}
