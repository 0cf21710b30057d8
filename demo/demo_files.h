// How the demo's commands take file names from the command line: a name is
// resolved against the current directory (".." and symbolic links
// included) before the SDK opens it, since the SDK's file layer refuses
// names that climb with "..", and a WAV input is checked for the sample
// formats the SDK's reader takes before any audio flows.
//
//   std::string in, out, error;
//   ResolveInputPath("../in.wav", &in, &error);    // "/home/me/in.wav"
//   ResolveOutputPath("../out.wav", &out, &error); // its directory must exist
//   CheckWavInput(in, &error);   // false for 8-bit PCM: |error| says why
//
// Every failure fills |*error| with one line naming the file, without a
// final line feed.
#ifndef DEMO_DEMO_FILES_H_
#define DEMO_DEMO_FILES_H_

#include <string>

namespace demo {

// The absolute path, without "." or ".." parts or symbolic links, of an
// existing file.
bool ResolveInputPath(const std::string& name, std::string* path,
                      std::string* error);

// The absolute path of a file to be (re)written: its directory is resolved
// like an input; the last part must be a file name (not "." or "..").
bool ResolveOutputPath(const std::string& name, std::string* path,
                       std::string* error);

// True when |path| is a WAV file of 16-bit PCM or 32-bit float samples with
// at least one sample; otherwise |*error| says what the file holds instead.
bool CheckWavInput(const std::string& path, std::string* error);

}  // namespace demo

#endif  // DEMO_DEMO_FILES_H_
