// Byte sources the asset-reader stand-in decodes from: a local file, bytes
// in memory, or an http(s) resource streamed through the SDK's HTTP
// client (so TLS trusts the system store plus the file named by
// kHttpCaFileKey, and libavformat's own network protocols stay unused).
//
//   std::unique_ptr<ByteSource> file = OpenFileByteSource("/tmp/a.mp3");
//   uint8_t head[16];
//   int64_t n = file->Read(0, head, sizeof(head));   // 16, or fewer at the end
//
// Read returns the bytes copied, 0 at the end, or -1 on an error; Size is
// the total length, or -1 while unknown.
//
// Threading: one thread at a time per source.
#ifndef PLATFORM_AV_FOUNDATION_INTERNAL_BYTE_SOURCE_H_
#define PLATFORM_AV_FOUNDATION_INTERNAL_BYTE_SOURCE_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nuvela {

class HttpClient;

namespace av_standin {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual int64_t Read(int64_t offset, uint8_t* destination, int64_t length) = 0;
  virtual int64_t Size() = 0;
  // False when only reading on from the current offset is cheap (a stream
  // of unknown length whose server ignores ranges): a demuxer then looks
  // for nothing past what it reads.
  virtual bool Seekable() { return true; }
};

// Null when the file cannot be opened for reading.
std::unique_ptr<ByteSource> OpenFileByteSource(const std::string& path);

// A source over a copy of |bytes|.
std::unique_ptr<ByteSource> MemoryByteSource(std::vector<uint8_t> bytes);

// One ranged GET: the reply's status (or the HTTP client's transport code,
// 1001..1999), headers with lower-case names, and body.
struct RangeReply {
  int32_t status = 1999;
  bool transport_error = false;
  std::string message;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Fetches |url| with the header "Range" set to |range| (none when empty),
// waiting for the whole reply; through |client| when given, else through a
// client of its own. The reply is held in memory: a body over
// |max_body_bytes| (16 MiB when 0) ends the transfer as a transport error
// (1999, "reply body over <n> bytes").
RangeReply FetchRange(const std::string& url,
                      const std::string& range,
                      HttpClient* client = nullptr,
                      int64_t max_body_bytes = 0);

// The total length announced by a "Content-Range" value ("bytes a-b/total"),
// or -1 when it names none.
int64_t ContentRangeTotal(const std::string& content_range);

// The bytes of one http(s) URL, shared by the sources made over it, so
// that a second pass (the reader after the probe) takes from memory what
// the first fetched. It reads ahead in one streamed GET from the first
// byte a read misses up to the next cached block, or to the end
// ("Range: bytes=<start>-[<end>]"), and pauses that transfer 1 MiB ahead of
// the furthest read. A read behind the transfer asks for a new range; so
// does a read ahead of it when the bytes it would wait for take longer
// than another request's answer at the transfer's rate (at least 16 KiB,
// at most 512 KiB ahead; 512 KiB until the rate is known). It keeps the
// 4 MiB of 64 KiB blocks read last; a server that ignores "Range" (200) is
// read on from its start. Memory stays within those bounds whatever the
// server sends, and whatever the resource's length: a body longer than
// asked for or announced is cut off. A transfer cut off mid-resource is
// resumed from its first missing byte when the server honours ranges (at
// most 3 times in a row that bring less than 16 KiB each).
// Thread-safe; reads of several threads wait in turn.
class HttpResource;
std::shared_ptr<HttpResource> NewHttpResource(const std::string& url);

// A source over |resource|. Never null; reads fail (-1) once the server
// refuses a range or a transfer fails.
std::unique_ptr<ByteSource> HttpByteSource(
    std::shared_ptr<HttpResource> resource);
// A source over a resource of its own.
std::unique_ptr<ByteSource> HttpByteSource(const std::string& url);

}  // namespace av_standin
}  // namespace nuvela

#endif  // PLATFORM_AV_FOUNDATION_INTERNAL_BYTE_SOURCE_H_
