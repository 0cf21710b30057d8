// The streamed body of an upload: a multipart/form-data wrapper (head with
// the form fields and the file part's header, the file, a closing tail)
// around a file that is never read into memory, pulled piece after piece.
//
//   std::string b = MakeMultipartBoundary();        // 28 '-' + 12 alnum
//   MultipartBodySource body(MakeMultipartHead(b, fields, "/tmp/a.bin"),
//                            "/tmp/a.bin", file_size,
//                            MakeMultipartTail(b), on_file_position);
//   body.Open();                                    // true: file readable
//   char buf[4096];
//   int64_t n;
//   while ((n = body.Read(buf, sizeof(buf))) > 0) Send(buf, n);
//   // n == 0: every byte sent; n == -1: the file failed or came up short.
//
// Without form fields the head and tail are empty and the body is the file.
// Not thread-safe: one reader at a time.
#ifndef NUVELA_BASE_HTTP_MULTIPART_STREAM_H_
#define NUVELA_BASE_HTTP_MULTIPART_STREAM_H_

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <map>
#include <string>

namespace nuvela {

// 28 '-' and 12 characters drawn from [0-9A-Za-z] with base::RandInt.
std::string MakeMultipartBoundary();
// The form-field parts (map order) and the header of the file part named
// "file" with the file name (text after the last '/' of |file_path|).
// Empty when |fields| or |boundary| is empty.
std::string MakeMultipartHead(const std::string& boundary,
                              const std::map<std::string, std::string>& fields,
                              const std::string& file_path);
// CRLF "--" boundary "--" CRLF; empty for an empty boundary.
std::string MakeMultipartTail(const std::string& boundary);

class MultipartBodySource {
 public:
  // Told the number of file bytes read so far: 0 on Open, then after each
  // read of the file piece. Runs on the reading thread.
  using FilePositionCallback = std::function<void(uint64_t)>;

  MultipartBodySource(std::string head,
                      std::string file_path,
                      uint64_t file_size,
                      std::string tail,
                      FilePositionCallback on_file_position);
  MultipartBodySource(const MultipartBodySource&) = delete;
  MultipartBodySource& operator=(const MultipartBodySource&) = delete;
  ~MultipartBodySource();

  // Opens the file and starts at the first byte of the head; false when
  // the file cannot be opened.
  bool Open();
  // Up to |length| bytes of the body into |buffer|: a read never crosses a
  // piece border. 0 at the end; -1 when the file fails or holds fewer
  // bytes than |file_size| (a short body is never produced).
  int64_t Read(char* buffer, size_t length);
  // Back to the first byte (a redirect repeats the body); false when the
  // file cannot be reopened.
  bool Rewind();

  // head + file_size + tail.
  uint64_t TotalSize() const;

 private:
  enum Piece { kHead, kFile, kTail, kEnd };

  const std::string head_;
  const std::string file_path_;
  const uint64_t file_size_;
  const std::string tail_;
  FilePositionCallback on_file_position_;
  FILE* file_ = nullptr;
  Piece piece_ = kHead;
  uint64_t position_ = 0;  // within the current piece
};

}  // namespace nuvela

#endif  // NUVELA_BASE_HTTP_MULTIPART_STREAM_H_
