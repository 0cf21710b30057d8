// Reads a compressed log file back as support tools do: one raw deflate
// stream (window bits -15) that ends after a sync flush.
//
//   std::string text;
//   ASSERT_TRUE(nuvela::test::InflateLogFile(path, &text));  // all lines
#ifndef NUVELA_BASE_LOGGER_TEST_LOG_FILE_READER_H_
#define NUVELA_BASE_LOGGER_TEST_LOG_FILE_READER_H_

#include <string>

#include "base/files/file_path.h"

namespace nuvela {
namespace test {

// Inflates |data|; false on a corrupt stream. A stream without a final
// block (as log files are) is not an error.
bool InflateRaw(const std::string& data, std::string* text);
bool InflateLogFile(const base::FilePath& path, std::string* text);

}  // namespace test
}  // namespace nuvela

#endif  // NUVELA_BASE_LOGGER_TEST_LOG_FILE_READER_H_
