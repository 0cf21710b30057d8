/*
 * Reads the environment JSON and lays its values over a MovaEnvValues the caller has already
 * filled. Both entry points parse the text for themselves through ParseObject and give up on
 * anything but a whole object. The small Read helpers then copy a value only when its key holds
 * the expected type, so an absent or mistyped key leaves the earlier value standing. Sections are
 * independent: a bad one does not stop those after it.
 */
#include "nuvela_base/environment/impl/env_json_parser.h"

#include <optional>

#include "base/json/json_reader.h"
#include "base/logging.h"
#include "base/values.h"

namespace nuvela {
namespace env_internal {
namespace {

using Type = base::Value::Type;

std::optional<base::Value> ParseObject(const std::string& text) {
  std::optional<base::Value> root =
      base::ParseJson(text.data(), text.size(), 0, base::kJsonMaxDepth);
  if (!root || root->type() != Type::DICTIONARY)
    return std::nullopt;
  return root;
}

// A present but empty string still overwrites |out|; only a missing key or another type leaves it
// alone.
void ReadString(const base::Value& section, const char* key,
                std::string* out) {
  if (const std::string* value = section.FindStringKey(key))
    *out = *value;
}

// The string elements of the list under |key|; no value when |key| holds
// no list.
std::optional<std::vector<std::string>> ReadStrings(const base::Value& section,
                                                    const char* key) {
  // No value and an empty vector mean different things to callers: the first keeps the old list,
  // the second may replace it.
  const base::Value* list = section.FindListKey(key);
  if (!list)
    return std::nullopt;
  std::vector<std::string> strings;
  for (const base::Value& element : list->GetList()) {
    if (element.type() == Type::STRING)
      strings.push_back(element.GetString());
  }
  return strings;
}

void ReadInts(const base::Value& section, const char* key,
              std::vector<int32_t>* out) {
  const base::Value* list = section.FindListKey(key);
  if (!list)
    return;
  // Cleared as soon as the key holds a list, so a list without a single usable integer leaves
  // |out| empty.
  out->clear();
  for (const base::Value& element : list->GetList()) {
    if (element.type() == Type::INTEGER)
      out->push_back(element.GetInt());
  }
}

void ReadInt(const base::Value& section, const char* key, int32_t* out) {
  if (std::optional<int32_t> value = section.FindIntKey(key))
    *out = *value;
}

// An integer that fits an application id (application ids above 2^31 come
// as wider integers).
std::optional<uint32_t> ReadAppId(const base::Value& proxy) {
  const base::Value* value = proxy.FindKeyConst("sdk_appid");
  if (!value)
    return std::nullopt;
  int64_t number;
  // The parser picks the integer type by size, so all three are accepted and widened to 64 bits
  // before the range check.
  switch (value->type()) {
    case Type::INTEGER:
    case Type::UNSIGNED_INTEGER:
    case Type::INTEGER64:
      number = value->GetInt64();
      break;
    default:
      return std::nullopt;
  }
  // 3000000000 passes although it does not fit an int32_t; -1 and 4294967296 are refused, as the
  // cast would wrap them.
  if (number < 0 || number > 0xFFFFFFFFll)
    return std::nullopt;
  return static_cast<uint32_t>(number);
}

void ApplyMovaAccess(const base::Value& mova, MovaEnvValues* values) {
  EnvAccessConfig& access = values->access;
  if (auto ips = ReadStrings(mova, "access_ip"))
    access.access_ips = std::move(*ips);
  ReadInts(mova, "access_udp_ports", &access.udp_ports);
  ReadInts(mova, "access_tcp_ports", &access.tcp_ports);
  ReadInt(mova, "config_udp_port", &access.config_udp_port);
  ReadInt(mova, "config_tcp_port", &access.config_tcp_port);
  // One host replaces both host lists, so no alternate of the earlier environment survives beside
  // it. An empty string leaves both lists empty.
  if (const std::string* host = mova.FindStringKey("access_host")) {
    access.alternate_hosts.clear();
    access.access_hosts.clear();
    if (!host->empty())
      access.access_hosts.push_back(*host);
  }
  ReadString(mova, "access_public_key", &access.public_key);
}

}  // namespace

bool EnvJsonDisablesBuiltin(const std::string& text) {
  std::optional<base::Value> root = ParseObject(text);
  if (!root)
    return false;
  const base::Value* value = root->FindKeyConst("disable_buildin_env");
  if (!value)
    return false;
  // Only these two types count; the string "true" does not disable anything.
  if (value->type() == Type::BOOLEAN)
    return value->GetBool();
  if (value->type() == Type::INTEGER)
    return value->GetInt() != 0;
  return false;
}

void ApplyEnvJson(const std::string& text, MovaEnvValues* values) {
  std::optional<base::Value> root = ParseObject(text);
  if (!root)
    return;
  const base::Value* mova = root->FindDictKey("mova_env");
  if (mova)
    ApplyMovaAccess(*mova, values);
  if (const base::Value* log = root->FindDictKey("log_env")) {
    ReadString(*log, "sign_url", &values->log.sign_url);
    ReadString(*log, "kesk_url", &values->log.kesk_url);
    ReadString(*log, "report_url", &values->log.report_url);
  }
  if (const base::Value* ping = root->FindDictKey("ping_env")) {
    auto ips = ReadStrings(*ping, "ip_list");
    // Unlike "access_ip", an empty list is ignored here. [1,2] is ignored as well, since filtering
    // leaves no strings.
    if (ips && !ips->empty())
      values->ping_ips = std::move(*ips);
  }
  if (const base::Value* kibana = root->FindDictKey("kibana_env"))
    ReadString(*kibana, "domain", &values->event_report_url);
  if (mova) {
    if (const base::Value* speed = mova->FindDictKey("speed_test"))
      ReadString(*speed, "req_url", &values->speed_test_url);
    ReadString(*mova, "end_report", &values->end_report_url);
  }
  if (const base::Value* proxy = root->FindDictKey("proxy_env")) {
    ReadString(*proxy, "domain", &values->proxy.domain);
    std::optional<uint32_t> app_id = ReadAppId(*proxy);
    // The domain above is already applied when the id is missing or invalid; only the id keeps its
    // old value, and the error is logged.
    if (app_id) {
      values->proxy.sdk_appid = *app_id;
    } else {
      LOG(ERROR)
          << "No valid sdk_appid in proxy_env, which must be int type.";
    }
  }
  if (const base::Value* iot = root->FindDictKey("iot_env"))
    ReadString(*iot, "domain", &values->iot_domain);
}

}  // namespace env_internal
}  // namespace nuvela
