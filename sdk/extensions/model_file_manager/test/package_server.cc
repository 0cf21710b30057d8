/*
 * Serves in-memory files over HTTPS with a certificate from its own test CA, and points the HTTP
 * client at that CA through the in-memory config. Each request goes to Serve, which uses up the
 * path's scripted replies before looking at the stored files. One mutex guards both maps, since
 * the test fills them while server threads read them.
 */
#include "sdk/extensions/model_file_manager/test/package_server.h"

#include <optional>
#include <utility>

#include "nuvela_base/config_center/config_center.h"
#include "nuvela_base/http/http_client.h"

namespace nuvela {
namespace test {

TestReply ServerError(const std::string& body) {
  TestReply reply;
  reply.status = 500;
  reply.headers.push_back({"Content-Type", "text/html"});
  reply.body = body;
  return reply;
}

TestReply ResetAfter(const std::string& body, size_t bytes) {
  TestReply reply;
  reply.body = body;
  reply.reset_after_bytes = bytes;
  return reply;
}

TestReply SlowChunks(const std::string& body, size_t chunk, int delay_ms) {
  TestReply reply;
  reply.body = body;
  reply.chunk_size = chunk;
  reply.chunk_delay_ms = delay_ms;
  return reply;
}

PackageServer::PackageServer(const base::FilePath& work_dir)
    : ca_path_(work_dir.Append("package_ca.pem")), ca_(" packages") {}

PackageServer::~PackageServer() {
  // Stopping comes first, as the handler holds |this| and reads the maps.
  server_.Stop();
  ResetConfig(kHttpCaFileKey, kMemory);
}

bool PackageServer::Start() {
  // The config key holds a path, not the certificate, so the file must be written before the key
  // is set.
  if (!ca_.IsValid() || !ca_.WriteCertificatePem(ca_path_.value()))
    return false;
  // Issued for the host name that base_url() uses, so that the client's host name check can match.
  certificate_ = ca_.Issue("localhost");
  if (!certificate_.key || !certificate_.certificate)
    return false;
  SetConfigString(kHttpCaFileKey, ca_path_.value(), kMemory, std::nullopt);
  // Trust and handler are both in place before the first connection can arrive.
  server_.SetHandler(
      [this](const RecordedRequest& request) { return Serve(request); });
  return server_.Start(&certificate_);
}

void PackageServer::AddFile(const std::string& path, const std::string& bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  files_[path] = bytes;
}

void PackageServer::Script(const std::string& path,
                           std::vector<TestReply> replies) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Creates the script on first use; later calls queue behind replies not yet served.
  std::deque<TestReply>& script = scripts_[path];
  for (TestReply& reply : replies)
    script.push_back(std::move(reply));
}

std::string PackageServer::base_url() const {
  return server_.LocalhostUrl("/");
}

size_t PackageServer::RequestCount(const std::string& path) const {
  size_t count = 0;
  for (const RecordedRequest& request : server_.Requests())
    count += request.path == path;
  return count;
}

TestReply PackageServer::Serve(const RecordedRequest& request) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto script = scripts_.find(request.path);
  // A used-up script stays in the map as an empty queue, so finding the path is not enough.
  if (script != scripts_.end() && !script->second.empty()) {
    TestReply reply = std::move(script->second.front());
    script->second.pop_front();
    return reply;
  }
  TestReply reply;
  auto file = files_.find(request.path);
  if (file == files_.end()) {
    reply.status = 404;
    reply.body = "<html>not found</html>";
  } else {
    reply.body = file->second;
  }
  return reply;
}

}  // namespace test
}  // namespace nuvela
