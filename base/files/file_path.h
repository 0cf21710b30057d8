// FilePath: the value type in which every file and directory name travels.
//
// A FilePath wraps a byte string (UTF-8 here) with the POSIX path grammar:
// one separator "/", "." for the current and ".." for the parent directory.
// Every operation is pure: nothing touches the file system, and every
// operation returns a new value. The only normalisation at construction is
// that the text is cut at its first NUL byte. An empty path stands for "no
// path" and behaves as a relative path without components.
//
//   FilePath dir("/var/log/");
//   FilePath file = dir.Append("app.tar.gz");  // "/var/log/app.tar.gz"
//   file.DirName();                            // "/var/log"
//   file.BaseName();                           // "app.tar.gz"
//   file.Extension();                          // ".tar.gz"
//   file.FinalExtension();                     // ".gz"
//   file.RemoveExtension();                    // "/var/log/app"
//   file.InsertBeforeExtension("_1");          // "/var/log/app_1.tar.gz"
//   dir.IsParent(file);                        // true
//
// Threading: a FilePath is a plain value; const operations may run on any
// thread at once, like those of std::string.

#ifndef BASE_FILES_FILE_PATH_H_
#define BASE_FILES_FILE_PATH_H_

#include <stddef.h>

#include <string>
#include <vector>

#include "base/strings/string16.h"
#include "base/strings/string_view.h"

namespace base {

class FilePath {
 public:
  using StringType = std::string;
  using CharType = char;

  // The separator table; this platform has exactly one separator.
  static constexpr CharType kSeparators[] = "/";
  static constexpr size_t kSeparatorsLength = 1;
  static constexpr CharType kCurrentDirectory[] = ".";
  static constexpr CharType kParentDirectory[] = "..";
  static constexpr CharType kExtensionSeparator = '.';

  // The empty path.
  FilePath();
  // The text up to its first NUL byte (the view's length is otherwise kept,
  // so a StringView built from pointer and length works on unterminated
  // buffers).
  explicit FilePath(StringView path);
  FilePath(const FilePath& other);
  FilePath(FilePath&& other) noexcept;
  FilePath& operator=(const FilePath& other);
  FilePath& operator=(FilePath&& other) noexcept;
  ~FilePath();

  // Converts UTF-16 text to UTF-8 (lone surrogates become U+FFFD), then as
  // the text constructor.
  static FilePath FromUTF16(const String16& path);

  // True for a byte of the separator table.
  static bool IsSeparator(CharType c);

  // The path text.
  const StringType& value() const { return path_; }
  // True for the empty path.
  bool empty() const { return path_.empty(); }

  // Exact byte comparison: "a/" and "a" differ.
  bool operator==(const FilePath& other) const { return path_ == other.path_; }
  bool operator!=(const FilePath& other) const { return path_ != other.path_; }

  // True when the text starts with a separator.
  bool IsAbsolute() const;

  // A copy without trailing separators; "/" and "//" stay as they are,
  // "///" becomes "/".
  FilePath StripTrailingSeparators() const;

  // The directory part: "/a/b" -> "/a", "/a" -> "/", "a" -> ".", "" -> ".".
  // A leading "//" is kept as a root of its own.
  FilePath DirName() const;

  // The last component: "/a/b/" -> "b", "/" -> "/", "" -> "".
  FilePath BaseName() const;

  // The components, root first: "/a/b" -> {"/", "a", "b"}, "a/b" -> {"a",
  // "b"}; "." and "" give no components.
  std::vector<StringType> GetComponents() const;

  // True when this path has at least one component, fewer than `child`, and
  // they equal the leading components of `child`. Purely textual: "/a" is a
  // parent of "/a/b" but not of "/a" or "/ab".
  bool IsParent(const FilePath& child) const;

  // Joins `component` (cut at its first NUL) to this path with exactly one
  // added separator, after stripping this path's trailing separators.
  // Appending to "." returns the bare component; an empty component returns
  // the stripped path. The component is not inspected further: a leading
  // separator in it gives a double separator, and ".." is kept as is (use
  // ReferencesParent() on untrusted input).
  FilePath Append(StringView component) const;
  FilePath Append(const FilePath& component) const;

  // The extension of the base name with its leading dot, "" when none.
  // Recognises the double extensions ".user.js" and ".<1-4 bytes>.gz" (also
  // ".z", ".bz2", ".bz", any case): "foo.tar.gz" -> ".tar.gz".
  StringType Extension() const;
  // The last extension only: "foo.tar.gz" -> ".gz".
  StringType FinalExtension() const;

  // The path without Extension(): "/a/foo.tar.gz" -> "/a/foo".
  FilePath RemoveExtension() const;

  // Inserts `suffix` before Extension(): "foo.tar.gz" + "_1" ->
  // "foo_1.tar.gz". Trailing separators are dropped first ("foo/" + "_1" ->
  // "foo_1"). Empty when the base name is "", "." or "..".
  FilePath InsertBeforeExtension(StringView suffix) const;

  // Appends `extension`, adding a dot unless one is there already:
  // "foo" + "txt" -> "foo.txt". Trailing separators are dropped first ("a/"
  // + "txt" -> "a.txt"). Empty when the base name is "", "." or ".."; a copy
  // for the extension "" or ".".
  FilePath AddExtension(StringView extension) const;

  // True when Extension() equals `extension` ignoring ASCII case; the
  // extension is given with its dot (".gz").
  bool MatchesExtension(StringView extension) const;

  // True when some component is ".." possibly padded with dots and
  // whitespace (". \n\r\t"), which the file system may treat as the parent
  // directory: "a/../b", "a/.. /b" and "a/..." do; "a/..b" does not.
  bool ReferencesParent() const;

 private:
  StringType path_;
};

}  // namespace base

#endif  // BASE_FILES_FILE_PATH_H_
