/*
 * Builds an enciphered resource file in memory, layer by layer. ResourcePackBuilder lays out
 * header, directory and section bytes as the plain pack; ZipSingleFile() archives it,
 * WrapArchive() adds filler at both ends and EncipherResource() encrypts the result and appends
 * the tag. Each layer takes and returns a byte string, so a caller can alter the bytes between two
 * steps. Nothing here validates the pack: sections are written in the order and with the field
 * values they hold.
 */
#include "sdk/voxcore/tts/offline/internal/resources/test/resource_pack_builder.h"

#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "zip/test/zip_archive_builder.h"

namespace voxcore {
namespace offline {
namespace test {

std::string LengthPrefixed(const std::string& text) {
  std::string out;
  PutU32(&out, static_cast<uint32_t>(text.size()));
  return out + text;
}

std::string PackManifest() {
  return LengthPrefixed(kPackManifestName) +
         LengthPrefixed(kPackManifestVersion);
}

void PutU8(std::string* out, uint8_t v) {
  out->push_back(static_cast<char>(v));
}

void PutU16(std::string* out, uint16_t v) {
  for (int i = 0; i < 2; ++i)
    out->push_back(static_cast<char>(v >> (8 * i)));
}

void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out->push_back(static_cast<char>(v >> (8 * i)));
}

void PutU64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    out->push_back(static_cast<char>(v >> (8 * i)));
}

// Copies the double's bits unchanged; memcpy avoids reading it through an incompatible pointer
// type.
void PutF64(std::string* out, double v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof(bits));
  PutU64(out, bits);
}

// Does not grow the string, so offset + width must lie within it.
void PatchLE(std::string* bytes, size_t offset, int width, uint64_t value) {
  for (int i = 0; i < width; ++i)
    (*bytes)[offset + i] = static_cast<char>(value >> (8 * i));
}

ResourcePackBuilder::ResourcePackBuilder() {
  for (uint32_t id : AllResourceSectionIds()) {
    if (!IsRequiredResourceSection(id))
      continue;
    Section section;
    section.id = id;
    section.bytes = id == kPackManifestSection
                        ? PackManifest()
                        : "section " + std::to_string(id);
    sections_.push_back(section);
  }
}

// Replaces only the bytes of the first match, keeping its position and its format, unchecked and
// reserved fields.
void ResourcePackBuilder::SetSection(uint32_t id, std::string bytes) {
  for (Section& s : sections_) {
    if (s.id == id) {
      s.bytes = std::move(bytes);
      return;
    }
  }
  Section section;
  section.id = id;
  section.bytes = std::move(bytes);
  sections_.push_back(std::move(section));
}

void ResourcePackBuilder::RemoveSection(uint32_t id) {
  sections_.erase(std::remove_if(sections_.begin(), sections_.end(),
                                 [id](const Section& s) { return s.id == id; }),
                  sections_.end());
}

std::string ResourcePackBuilder::BuildPlain() const {
  // The first section starts behind the header and the whole directory: with 32 bytes for the
  // header and for each entry, three sections begin at 128.
  uint64_t offset = kPackHeaderSize + sections_.size() * kPackEntrySize;
  uint64_t total = offset;
  for (const Section& s : sections_)
    total += s.bytes.size();
  std::string out(kPackMagic, 8);
  out.reserve(total);
  // The fields before the section count take 8 + 4 + 4 + 8 bytes, which puts it at
  // kHeaderSectionCountOffset, 24. A change in field order must be matched there.
  PutU32(&out, kPackVersion);
  PutU32(&out, kPackHeaderSize);
  PutU64(&out, total);
  PutU32(&out, static_cast<uint32_t>(sections_.size()));
  PutU32(&out, kPackEntrySize);
  for (const Section& s : sections_) {
    PutU32(&out, s.id);
    PutU32(&out, s.format);
    PutU64(&out, offset);
    PutU64(&out, s.bytes.size());
    PutU32(&out, s.unchecked);
    PutU32(&out, s.reserved);
    offset += s.bytes.size();
  }
  for (const Section& s : sections_)
    out += s.bytes;
  return out;
}

std::string ZipSingleFile(const std::string& bytes, const std::string& name) {
  zip::test::ZipArchiveBuilder builder;
  builder.AddFile(name, bytes);
  return builder.Finish();
}

std::string WrapArchive(const std::string& archive) {
  std::string prefix(kWrapperPrefixSize, '\0');
  std::string suffix(kWrapperSuffixSize, '\0');
  for (size_t i = 0; i < prefix.size(); ++i)
    prefix[i] = static_cast<char>(0xA5 ^ (i * 7));
  for (size_t i = 0; i < suffix.size(); ++i)
    suffix[i] = static_cast<char>(0x3C ^ (i * 13));
  return prefix + archive + suffix;
}

std::string EncipherResource(const std::string& plaintext,
                             const ResourceKey& key) {
  // GCM ciphertext is as long as the plaintext, so the tag starts at plaintext.size().
  std::string out(plaintext.size() + kGcmTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(&out[0]);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, tail = 0;
  // The order matters to OpenSSL: cipher, then nonce length, then key and nonce, and the tag can
  // be read only after the final call. The && chain stops at the first failure.
  bool ok =
      ctx &&
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN,
                          static_cast<int>(key.nonce.size()), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.key.data(),
                         key.nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx, dst,
                        &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, dst + len, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                          dst + plaintext.size()) == 1;
  // Accepts null, so a failed allocation needs no case of its own.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    fprintf(stderr, "EncipherResource: OpenSSL failed\n");
    abort();
  }
  return out;
}

std::string BuildResourceFile(const std::string& plain_pack,
                              const ResourceKey& key) {
  return EncipherResource(WrapArchive(ZipSingleFile(plain_pack)), key);
}

bool WriteBytesToFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose() comes first so that the file is closed even after a short write, and a failed flush
  // counts as failure.
  return fclose(f) == 0 && ok;
}

}  // namespace test
}  // namespace offline
}  // namespace voxcore
