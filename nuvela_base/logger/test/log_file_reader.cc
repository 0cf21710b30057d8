/*
 * Reads a whole file into memory and inflates it through a 4096-byte stack buffer, appending each
 * piece to the caller's string.
 */
#include "nuvela_base/logger/test/log_file_reader.h"

#include <string.h>
#include <zlib.h>

#include "base/files/file_util.h"

namespace nuvela {
namespace test {

bool InflateRaw(const std::string& data, std::string* text) {
  text->clear();
  z_stream s;
  memset(&s, 0, sizeof(s));
  if (inflateInit2(&s, -15) != Z_OK)
    return false;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  unsigned char out[4096];
  int result = Z_OK;
  // A full |out| can mean that zlib still holds text even with no input left, so the loop also
  // goes on while avail_out is 0.
  do {
    s.next_out = out;
    s.avail_out = sizeof(out);
    result = inflate(&s, Z_SYNC_FLUSH);
    text->append(reinterpret_cast<char*>(out), sizeof(out) - s.avail_out);
  } while (result == Z_OK && (s.avail_in > 0 || s.avail_out == 0));
  inflateEnd(&s);
  // Z_BUF_ERROR: all input used, no final block, which is how files end.
  return (result == Z_OK || result == Z_BUF_ERROR || result == Z_STREAM_END) &&
         s.avail_in == 0;
}

bool InflateLogFile(const base::FilePath& path, std::string* text) {
  std::string data;
  // A failed read returns before InflateRaw clears |text|, so its old contents stay.
  if (!base::ReadFileToString(path, &data))
    return false;
  return InflateRaw(data, text);
}

}  // namespace test
}  // namespace nuvela
