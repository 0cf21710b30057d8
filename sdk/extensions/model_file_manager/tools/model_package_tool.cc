// model_package_tool: makes model signing keys, signs model directories and
// packs them for the model-file server. Run with -h for the commands.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/strings/string_number_conversions.h"
#include "sdk/extensions/model_file_manager/tools/model_package.h"

namespace {

const char kUsage[] =
    "usage: model_package_tool COMMAND ARGS\n"
    "  keygen KEY.pem            write a new P-256 private key (mode 0600,\n"
    "                            never over an existing file) and print its\n"
    "                            public point for NUVELA_MODEL_SIGNING_POINT\n"
    "  point KEY.pem             print the public point of a private key\n"
    "  sign DIR VERSION KEY.pem  write DIR/sign.dat over every file of DIR\n"
    "  pack DIR ROOT ID VERSION [--beta=N] [--name=NAME]\n"
    "                            zip DIR to ROOT/ID/VERSION/<zip md5>.zip,\n"
    "                            or ROOT/beta/ID/VERSION/N.zip; NAME replaces\n"
    "                            the file name's stem; prints the path\n";

// Returns the exit status 1, so a command can report and leave in one statement. Status 2 is kept
// for wrong usage, in main.
int Fail(const std::string& message) {
  fprintf(stderr, "model_package_tool: %s\n", message.c_str());
  return 1;
}

bool ReadKey(const char* path, std::string* pem) {
  return base::ReadFileToString(base::FilePath(path), pem);
}

int Keygen(const char* path) {
  std::optional<nuvela::ModelSigningKeyPair> key =
      nuvela::GenerateModelSigningKey();
  if (!key)
    return Fail("cannot make a key");
  // O_CREAT with O_EXCL makes the existence check and the creation one step, so an existing key
  // cannot be overwritten. The mode is given at creation, so the file is at no moment open to
  // other users.
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return Fail(std::string("cannot create ") + path + ": " + strerror(errno));
  const std::string& pem = key->private_key_pem;
  const bool written =
      base::WriteAllToDescriptor(fd, pem.data(), static_cast<int>(pem.size()));
  // close is called before |written| is tested, so the descriptor is released after a failed write
  // too. close may itself report a write error that came late.
  if (close(fd) != 0 || !written)
    return Fail(std::string("cannot write ") + path);
  // The point is printed only once the key is on disk, so nobody builds with a point whose private
  // key was lost.
  printf("%s\n", nuvela::ModelSigningPointToHex(key->public_point).c_str());
  return 0;
}

int Point(const char* path) {
  std::string pem;
  if (!ReadKey(path, &pem))
    return Fail(std::string("cannot read ") + path);
  std::optional<nuvela::ModelSigningPoint> point =
      nuvela::ModelSigningPointOfKey(pem);
  if (!point)
    return Fail(std::string("not a P-256 private key: ") + path);
  printf("%s\n", nuvela::ModelSigningPointToHex(*point).c_str());
  return 0;
}

int Sign(const char* dir, const char* version, const char* key_path) {
  std::string pem;
  if (!ReadKey(key_path, &pem))
    return Fail(std::string("cannot read ") + key_path);
  std::string error;
  if (!nuvela::SignModelDirectory(base::FilePath(dir), version, pem, &error))
    return Fail(error);
  return 0;
}

// main has checked that |args| holds at least DIR, ROOT, ID and VERSION; options start at index 4.
// When an option is repeated, the last one counts.
int Pack(const std::vector<std::string>& args) {
  nuvela::ModelPackOptions options;
  if (!base::StringToInt(args[2], &options.id) || options.id < 0)
    return Fail("bad id: " + args[2]);
  options.version = args[3];
  for (size_t i = 4; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag.rfind("--beta=", 0) == 0) {
      // Both prefixes are 7 characters long, so "--beta=105" leaves "105". Zero is refused here
      // because PackModelDirectory takes it to mean no beta package.
      if (!base::StringToInt(flag.substr(7), &options.beta) ||
          options.beta < 1) {
        return Fail("bad beta number: " + flag);
      }
    } else if (flag.rfind("--name=", 0) == 0 && flag.size() > 7 &&
               flag.find('/') == std::string::npos) {
      // An empty name does not get here; it would silently fall back to the beta number or the
      // MD5.
      options.name = flag.substr(7);
    } else {
      return Fail("unknown option: " + flag);
    }
  }
  base::FilePath zip_path;
  std::string error;
  if (!nuvela::PackModelDirectory(base::FilePath(args[0]),
                                  base::FilePath(args[1]), options, &zip_path,
                                  &error)) {
    return Fail(error);
  }
  printf("%s\n", zip_path.value().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    // Help that was asked for goes to standard output with status 0; a call without arguments gets
    // the same text on standard error with status 2.
    fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  // This must be a copy: the erase below shifts the elements, and a reference to args[0] would
  // then show the first argument instead.
  const std::string command = args[0];
  args.erase(args.begin());
  // The commands index their arguments without checks, so the counts are enforced here. A known
  // command with a wrong count falls through to the usage text.
  if (command == "keygen" && args.size() == 1)
    return Keygen(args[0].c_str());
  if (command == "point" && args.size() == 1)
    return Point(args[0].c_str());
  if (command == "sign" && args.size() == 3)
    return Sign(args[0].c_str(), args[1].c_str(), args[2].c_str());
  if (command == "pack" && args.size() >= 4)
    return Pack(args);
  fputs(kUsage, stderr);
  return 2;
}
