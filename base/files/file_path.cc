#include "base/files/file_path.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <utility>

#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"

namespace base {

namespace {

using StringType = FilePath::StringType;

// Double extensions that would otherwise lose their first part; matched
// against everything after the second-to-last dot.
const char* const kCommonDoubleExtensions[] = {"user.js"};

// A short extension in front of one of these counts as part of the
// extension ("foo.tar.gz").
const char* const kCompressionExtensions[] = {"gz", "z", "bz2", "bz"};

// The longest inner part of a compression double extension.
constexpr size_t kMaxInnerExtensionLength = 4;

// Characters that the file system may silently drop around "..", so that a
// component made only of them can still name the parent directory.
constexpr char kParentPaddingCharacters[] = ". \n\r\t";

bool IsEmptyOrSpecialCase(const StringType& name) {
  return name.empty() || name == FilePath::kCurrentDirectory ||
         name == FilePath::kParentDirectory;
}

size_t FindLastSeparator(const StringType& text, size_t before) {
  return text.find_last_of(FilePath::kSeparators, before,
                           FilePath::kSeparatorsLength);
}

// Position of the last dot of `text`, or npos for "." and "..", which are
// directory names rather than extensions.
size_t FinalExtensionSeparatorPosition(const StringType& text) {
  if (text == FilePath::kCurrentDirectory ||
      text == FilePath::kParentDirectory) {
    return StringType::npos;
  }
  return text.rfind(FilePath::kExtensionSeparator);
}

// Position of the dot that starts the extension of `text`, taking double
// extensions into account.
size_t ExtensionSeparatorPosition(const StringType& text) {
  const size_t last_dot = FinalExtensionSeparatorPosition(text);
  if (last_dot == StringType::npos || last_dot == 0)
    return last_dot;

  const size_t penultimate_dot =
      text.rfind(FilePath::kExtensionSeparator, last_dot - 1);
  const size_t last_separator = FindLastSeparator(text, last_dot - 1);
  if (penultimate_dot == StringType::npos ||
      (last_separator != StringType::npos &&
       penultimate_dot < last_separator)) {
    return last_dot;
  }

  const StringView after_penultimate(text.data() + penultimate_dot + 1,
                                     text.size() - penultimate_dot - 1);
  for (const char* double_extension : kCommonDoubleExtensions) {
    if (LowerCaseEqualsAscii(after_penultimate, double_extension))
      return penultimate_dot;
  }

  const StringView final_extension(text.data() + last_dot + 1,
                                   text.size() - last_dot - 1);
  const size_t inner_length = last_dot - penultimate_dot - 1;
  for (const char* compression : kCompressionExtensions) {
    if (LowerCaseEqualsAscii(final_extension, compression)) {
      if (inner_length >= 1 && inner_length <= kMaxInnerExtensionLength)
        return penultimate_dot;
      break;
    }
  }
  return last_dot;
}

// Strips trailing separators of `text` in place. Exactly two separators
// stay: a leading "//" may name a root of its own, so "//" is kept while
// "///" collapses to "/".
void StripTrailingSeparatorsInPlace(StringType* text) {
  bool removed_at_length_three = false;
  size_t length = text->size();
  while (length >= 2 && FilePath::IsSeparator((*text)[length - 1])) {
    if (length == 2 && FilePath::IsSeparator((*text)[0]) &&
        !removed_at_length_three) {
      break;
    }
    if (length == 3)
      removed_at_length_three = true;
    --length;
  }
  text->resize(length);
}

}  // namespace

constexpr FilePath::CharType FilePath::kSeparators[];
constexpr size_t FilePath::kSeparatorsLength;
constexpr FilePath::CharType FilePath::kCurrentDirectory[];
constexpr FilePath::CharType FilePath::kParentDirectory[];
constexpr FilePath::CharType FilePath::kExtensionSeparator;

FilePath::FilePath() = default;

FilePath::FilePath(StringView path) {
  const char* data = path.data();
  size_t length = path.size();
  if (length > 0) {
    const void* nul = memchr(data, '\0', length);
    if (nul)
      length = static_cast<const char*>(nul) - data;
    path_.assign(data, length);
  }
}

FilePath::FilePath(const FilePath& other) = default;

FilePath::FilePath(FilePath&& other) noexcept
    : path_(std::exchange(other.path_, StringType())) {}

FilePath& FilePath::operator=(const FilePath& other) = default;

FilePath& FilePath::operator=(FilePath&& other) noexcept {
  if (this != &other)
    path_ = std::exchange(other.path_, StringType());
  return *this;
}

FilePath::~FilePath() = default;

// static
FilePath FilePath::FromUTF16(const String16& path) {
  return FilePath(StringView(Utf16ToUtf8(path)));
}

// static
bool FilePath::IsSeparator(CharType c) {
  return memchr(kSeparators, c, kSeparatorsLength) != nullptr;
}

bool FilePath::IsAbsolute() const {
  return !path_.empty() && IsSeparator(path_[0]);
}

FilePath FilePath::StripTrailingSeparators() const {
  FilePath result(*this);
  StripTrailingSeparatorsInPlace(&result.path_);
  return result;
}

FilePath FilePath::DirName() const {
  FilePath result(*this);
  StripTrailingSeparatorsInPlace(&result.path_);

  StringType& text = result.path_;
  const size_t last_separator = FindLastSeparator(text, StringType::npos);
  if (last_separator == StringType::npos) {
    text.clear();
  } else if (last_separator == 0) {
    text.resize(1);
  } else if (last_separator == 1 && IsSeparator(text[0])) {
    text.resize(2);
  } else {
    text.resize(last_separator);
  }

  StripTrailingSeparatorsInPlace(&text);
  if (text.empty())
    text = kCurrentDirectory;
  return result;
}

FilePath FilePath::BaseName() const {
  FilePath result(*this);
  StripTrailingSeparatorsInPlace(&result.path_);

  StringType& text = result.path_;
  const size_t last_separator = FindLastSeparator(text, StringType::npos);
  // A separator at the very end survives stripping only in the roots "/"
  // and "//", which are their own base names.
  if (last_separator != StringType::npos && last_separator + 1 < text.size()) {
    text.erase(0, last_separator + 1);
  }
  return result;
}

std::vector<FilePath::StringType> FilePath::GetComponents() const {
  std::vector<StringType> components;
  if (path_.empty())
    return components;

  FilePath current = *this;
  FilePath base;
  for (;;) {
    FilePath dir = current.DirName();
    base = current.BaseName();
    if (dir == current)
      break;
    const bool only_separators =
        base.path_.find_first_not_of(kSeparators, 0, kSeparatorsLength) ==
        StringType::npos;
    if (!only_separators)
      components.push_back(base.path_);
    current = std::move(dir);
  }
  if (!base.path_.empty() && base.path_ != kCurrentDirectory)
    components.push_back(base.path_);

  std::reverse(components.begin(), components.end());
  return components;
}

bool FilePath::IsParent(const FilePath& child) const {
  const std::vector<StringType> parent_components = GetComponents();
  const std::vector<StringType> child_components = child.GetComponents();
  if (parent_components.empty() ||
      parent_components.size() >= child_components.size()) {
    return false;
  }
  return std::equal(parent_components.begin(), parent_components.end(),
                    child_components.begin());
}

FilePath FilePath::Append(StringView component) const {
  const FilePath appended(component);
  const StringType& tail = appended.path_;

  if (path_ == kCurrentDirectory && !tail.empty())
    return appended;

  FilePath result(*this);
  StripTrailingSeparatorsInPlace(&result.path_);
  StringType& text = result.path_;
  if (!tail.empty() && path_ != kCurrentDirectory && !text.empty() &&
      !IsSeparator(text.back())) {
    text.push_back(kSeparators[0]);
  }
  text.append(tail);
  return result;
}

FilePath FilePath::Append(const FilePath& component) const {
  return Append(StringView(component.path_));
}

FilePath::StringType FilePath::Extension() const {
  const StringType base = BaseName().path_;
  const size_t dot = ExtensionSeparatorPosition(base);
  if (dot == StringType::npos)
    return StringType();
  return base.substr(dot);
}

FilePath::StringType FilePath::FinalExtension() const {
  const StringType base = BaseName().path_;
  const size_t dot = FinalExtensionSeparatorPosition(base);
  if (dot == StringType::npos)
    return StringType();
  return base.substr(dot);
}

FilePath FilePath::RemoveExtension() const {
  if (Extension().empty())
    return *this;
  const size_t dot = ExtensionSeparatorPosition(path_);
  if (dot == StringType::npos)
    return *this;
  return FilePath(StringView(path_.data(), dot));
}

FilePath FilePath::InsertBeforeExtension(StringView suffix) const {
  if (suffix.size() == 0)
    return *this;
  if (IsEmptyOrSpecialCase(BaseName().path_))
    return FilePath();

  // The suffix belongs to the base name: without stripping, "foo/" would
  // become "foo/_1", a new name inside the directory.
  const FilePath stripped = StripTrailingSeparators();
  StringType text = stripped.RemoveExtension().path_;
  text.append(suffix.data(), suffix.size());
  text.append(stripped.Extension());
  return FilePath(StringView(text));
}

FilePath FilePath::AddExtension(StringView extension) const {
  if (IsEmptyOrSpecialCase(BaseName().path_))
    return FilePath();
  if (extension.size() == 0 ||
      (extension.size() == 1 && extension.data()[0] == kExtensionSeparator)) {
    return *this;
  }

  // As above: the extension goes onto the base name, not into a trailing
  // directory separator ("a/" gives "a.txt", not "a/.txt").
  StringType text = StripTrailingSeparators().path_;
  if (extension.data()[0] != kExtensionSeparator &&
      text.back() != kExtensionSeparator) {
    text.push_back(kExtensionSeparator);
  }
  text.append(extension.data(), extension.size());
  return FilePath(StringView(text));
}

bool FilePath::MatchesExtension(StringView extension) const {
  const StringType current = Extension();
  return current.size() == extension.size() &&
         strncasecmp(current.data(), extension.data(), current.size()) == 0;
}

bool FilePath::ReferencesParent() const {
  if (path_.find(kParentDirectory) == StringType::npos)
    return false;
  for (const StringType& component : GetComponents()) {
    if (component.find_first_not_of(kParentPaddingCharacters) ==
            StringType::npos &&
        component.find(kParentDirectory) != StringType::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace base
