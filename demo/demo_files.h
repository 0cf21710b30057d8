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
//   CreateOutputFile(out, &error);          // false in a read-only directory
//   ...write it...
//   CheckWrittenWav(out, samples, &error);  // false when a write was lost
//
// Every failure fills |*error| with one line naming the file, without a
// final line feed.
#ifndef DEMO_DEMO_FILES_H_
#define DEMO_DEMO_FILES_H_

#include <optional>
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

// Creates (or empties) the output file |path| now, readable as the umask
// allows, so that a file that cannot be written fails the command before
// any work; the writer that fills it later keeps that mode.
bool CreateOutputFile(const std::string& path, std::string* error);

// True when |path| reads back as a WAV file whose samples (all channels
// counted) are all present, exactly |samples| of them when given: the
// check that a written output really is there.
bool CheckWrittenWav(const std::string& path, std::optional<size_t> samples,
                     std::string* error);

}  // namespace demo

#endif  // DEMO_DEMO_FILES_H_
