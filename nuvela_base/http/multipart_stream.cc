/*
 * Builds the text around an uploaded file and streams head, file and tail as one body. The caller
 * makes one boundary and passes it to both the head and the tail, since a parser finds the parts
 * by it. The body source keeps a current piece and a position within it; Open resets both, and
 * Read moves them forward until the end. The file length is fixed at construction, so the total
 * announced beforehand and the bytes delivered must agree.
 */
#include "nuvela_base/http/multipart_stream.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "base/rand_util.h"

namespace nuvela {

namespace {

const char kBoundaryAlphabet[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const char kCrlf[] = "\r\n";

}  // namespace

std::string MakeMultipartBoundary() {
  std::string boundary(28, '-');
  // RandInt includes both ends, so 0 to 61 covers the 62 characters of the alphabet and stops
  // before its terminating null.
  for (int i = 0; i < 12; ++i)
    boundary += kBoundaryAlphabet[base::RandInt(0, 61)];
  return boundary;
}

std::string MakeMultipartHead(const std::string& boundary,
                              const std::map<std::string, std::string>& fields,
                              const std::string& file_path) {
  if (fields.empty() || boundary.empty())
    return std::string();
  std::string head;
  for (const auto& field : fields) {
    head += "--" + boundary + kCrlf;
    head += "Content-Disposition: form-data; name=\"" + field.first + "\"" +
            kCrlf + kCrlf;
    head += field.second + kCrlf;
  }
  // Only the last path component is sent, so the local directory does not reach the server.
  const size_t slash = file_path.rfind('/');
  const std::string file_name =
      slash == std::string::npos ? file_path : file_path.substr(slash + 1);
  head += "--" + boundary + kCrlf;
  head += "Content-Disposition: form-data; name=\"file\"; filename=\"" +
          file_name + "\"" + kCrlf;
  head += std::string("Content-Type: application/octet-stream") + kCrlf + kCrlf;
  return head;
}

std::string MakeMultipartTail(const std::string& boundary) {
  if (boundary.empty())
    return std::string();
  // The leading CRLF ends the file's data, which has no line end of its own that a parser could
  // rely on.
  return std::string(kCrlf) + "--" + boundary + "--" + kCrlf;
}

MultipartBodySource::MultipartBodySource(std::string head,
                                         std::string file_path,
                                         uint64_t file_size,
                                         std::string tail,
                                         FilePositionCallback on_file_position)
    : head_(std::move(head)),
      file_path_(std::move(file_path)),
      file_size_(file_size),
      tail_(std::move(tail)),
      on_file_position_(std::move(on_file_position)) {}

MultipartBodySource::~MultipartBodySource() {
  if (file_)
    fclose(file_);
}

// Serves both the first start and a rewind, so an already open file is closed first. After a
// failed open the handle is null, and Read returns -1 until a later Open succeeds.
bool MultipartBodySource::Open() {
  if (file_)
    fclose(file_);
  file_ = fopen(file_path_.c_str(), "rb");
  piece_ = head_.empty() ? kFile : kHead;
  position_ = 0;
  if (!file_)
    return false;
  if (on_file_position_)
    on_file_position_(0);
  return true;
}

bool MultipartBodySource::Rewind() {
  return Open();
}

uint64_t MultipartBodySource::TotalSize() const {
  return head_.size() + file_size_ + tail_.size();
}

// The length must be above 0, because a zero-length read would look like the end within the head
// and like a failure within the file. With head "H", a 1000-byte file, tail "T" and length 300,
// the results are 1, 300, 300, 300, 100, 1 and then 0.
int64_t MultipartBodySource::Read(char* buffer, size_t length) {
  if (!file_)
    return -1;
  while (piece_ != kEnd) {
    if (piece_ == kHead || piece_ == kTail) {
      const std::string& text = piece_ == kHead ? head_ : tail_;
      if (position_ < text.size()) {
        const size_t n = std::min<size_t>(length, text.size() - position_);
        memcpy(buffer, text.data() + position_, n);
        position_ += n;
        return static_cast<int64_t>(n);
      }
      // A used-up text piece returns nothing itself; the loop goes on to the next piece, so 0 is
      // kept for the real end.
      piece_ = piece_ == kHead ? kFile : kEnd;
      position_ = 0;
      continue;
    }
    // The file piece: exactly file_size_ bytes, as Content-Length promised.
    if (position_ < file_size_) {
      const size_t want = static_cast<size_t>(
          std::min<uint64_t>(length, file_size_ - position_));
      const size_t n = fread(buffer, 1, want, file_);
      // Bytes are still owed here, so reading none means an error or a file shorter than
      // announced; returning 0 would pass for a complete body.
      if (n == 0)
        return -1;
      position_ += n;
      if (on_file_position_)
        on_file_position_(position_);
      return static_cast<int64_t>(n);
    }
    piece_ = tail_.empty() ? kEnd : kTail;
    position_ = 0;
  }
  return 0;
}

}  // namespace nuvela
