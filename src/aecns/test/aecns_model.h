// Runs test/aecns_models.py as a child process: the test writes every
// command first, then reads one answer line per command.
//
//   AecnsModel model;
//   model.Command("comfort 257");
//   model.Command("generate", power);
//   ASSERT_TRUE(model.Run());
//   model.Answer();                       // "ok"
//   std::vector<double> spectra = model.Answer();
#ifndef SRC_AECNS_TEST_AECNS_MODEL_H_
#define SRC_AECNS_TEST_AECNS_MODEL_H_

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

class AecnsModel {
 public:
  AecnsModel() {
    char path[] = "/tmp/vek_aecns_model_XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) {
      path_ = path;
      input_ = fdopen(fd, "w");
    }
  }
  AecnsModel(const AecnsModel&) = delete;
  AecnsModel& operator=(const AecnsModel&) = delete;
  ~AecnsModel() {
    if (input_)
      fclose(input_);
    if (output_)
      pclose(output_);
    if (!path_.empty())
      unlink(path_.c_str());
  }

  static bool Available() { return system("/usr/bin/python3 -c 'pass' >/dev/null 2>&1") == 0; }
  bool ok() const { return input_ != nullptr; }

  void Command(const std::string& head, const std::vector<float>& values) {
    fprintf(input_, "%s", head.c_str());
    for (float v : values)
      fprintf(input_, " %a", static_cast<double>(v));
    fprintf(input_, "\n");
  }
  void Command(const std::string& line) { fprintf(input_, "%s\n", line.c_str()); }

  bool Run() {
    fclose(input_);
    input_ = nullptr;
    const std::string command =
        std::string("/usr/bin/python3 ") + VEK_AECNS_TEST_DIR "/aecns_models.py < " + path_;
    output_ = popen(command.c_str(), "r");
    return output_ != nullptr;
  }

  // The next answer's numbers; empty at the end or for "ok".
  std::vector<double> Answer() {
    std::string line;
    for (int c; (c = fgetc(output_)) != EOF && c != '\n';)
      line.push_back(static_cast<char>(c));
    std::istringstream in(line);
    std::vector<double> values;
    std::string token;
    while (in >> token) {
      if (token != "ok")
        values.push_back(strtod(token.c_str(), nullptr));
    }
    return values;
  }

 private:
  std::string path_;
  FILE* input_ = nullptr;
  FILE* output_ = nullptr;
};

#endif  // SRC_AECNS_TEST_AECNS_MODEL_H_
