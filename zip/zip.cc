#include "zip/zip.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/stringprintf.h"
#include "nuvela_base/logger/logging.h"
#include "zip/zip_reader.h"

namespace zip {

namespace {

using WriterFactory = base::RepeatingCallback<std::unique_ptr<WriterDelegate>(
    const base::FilePath&)>;
using DirectoryCreator = base::RepeatingCallback<bool(const base::FilePath&)>;
using SymbolicLinkCreator =
    base::RepeatingCallback<bool(const base::FilePath&, const base::FilePath&)>;

// A link target is at most this long; anything longer is not a path.
constexpr uint64_t kMaxLinkTargetLength = 8192;

std::unique_ptr<WriterDelegate> CreateFilePathWriterDelegate(
    const base::FilePath& dest_dir,
    const base::FilePath& entry_path) {
  return std::make_unique<FilePathWriterDelegate>(dest_dir.Append(entry_path));
}

bool CreateDirectory(const base::FilePath& dest_dir,
                     const base::FilePath& entry_path) {
  const base::FilePath path = dest_dir.Append(entry_path);
  if (base::CreateDirectoryWithParents(path))
    return true;
  PLOG(ERROR) << "Cannot create directory " << Redact(path);
  return false;
}

bool CreateSymbolicLinkInside(const base::FilePath& dest_dir,
                              const base::FilePath& target,
                              const base::FilePath& entry_path) {
  const base::FilePath link = dest_dir.Append(entry_path);
  if (target.IsAbsolute()) {
    nuvela::LogPrint(2, __FILE__, __LINE__,
                     "Won't create link with an absolute target %s",
                     Redact(target).c_str());
    return false;
  }
  const std::optional<base::FilePath> absolute =
      base::MakeAbsoluteWithoutResolving(link.DirName().Append(target));
  if (!absolute) {
    nuvela::LogPrint(2, __FILE__, __LINE__,
                     "Failed to make an absolute path to %s",
                     Redact(target).c_str());
    return false;
  }
  if (!dest_dir.IsParent(*absolute)) {
    nuvela::LogPrint(2, __FILE__, __LINE__,
                     "Won't create link with target outside extract dir %s",
                     Redact(target).c_str());
    return false;
  }
  return base::CreateSymbolicLink(target, link);
}

// The links created during one unzip, and the places their targets climb
// from. The textual check of CreateSymbolicLinkInside() folds "l/.." to the
// directory holding "l", but the file system resolves "l" first: with a link
// "a/b/l" -> "../x", the target "a/b/l/../../../x" reads as inside the
// destination and lands beside it. So no ".." in a target may climb out of a
// link, whichever of the two is created first.
class LinkTracker {
 public:
  // Whether an ancestor of |path| is a created link; |*link| gets it.
  bool IsBelowLink(const base::FilePath& path, base::FilePath* link) const {
    for (base::FilePath current = path, parent = current.DirName();
         parent != current; current = parent, parent = current.DirName()) {
      if (links_.count(parent.value())) {
        *link = parent;
        return true;
      }
    }
    return false;
  }

  // Whether a link at |entry_path| to |target| may be created.
  bool MayLink(const base::FilePath& entry_path,
               const base::FilePath& target) const {
    if (climbed_.count(entry_path.value()))
      return false;
    for (const std::string& place : ClimbedPlaces(entry_path, target)) {
      if (links_.count(place))
        return false;
    }
    return true;
  }

  void AddLink(const base::FilePath& entry_path, const base::FilePath& target) {
    links_.insert(entry_path.value());
    for (std::string& place : ClimbedPlaces(entry_path, target))
      climbed_.insert(std::move(place));
  }

 private:
  // Every relative path that a ".." of |target|, resolved from the link's
  // directory, climbs out of (each directory on the way at that moment).
  static std::vector<std::string> ClimbedPlaces(
      const base::FilePath& entry_path,
      const base::FilePath& target) {
    std::vector<std::string> stack;
    const base::FilePath directory = entry_path.DirName();
    if (directory.value() != base::FilePath::kCurrentDirectory)
      stack = directory.GetComponents();
    std::vector<std::string> places;
    for (const std::string& component : target.GetComponents()) {
      if (component == base::FilePath::kCurrentDirectory)
        continue;
      if (component != base::FilePath::kParentDirectory) {
        stack.push_back(component);
        continue;
      }
      if (stack.empty())
        break;  // Outside; CreateSymbolicLinkInside() refuses it.
      std::string place;
      for (const std::string& part : stack) {
        place += place.empty() ? part : "/" + part;
        places.push_back(place);
      }
      stack.pop_back();
    }
    return places;
  }

  std::set<std::string> links_;
  std::set<std::string> climbed_;
};

bool UnzipWithFilterAndWriters(int fd,
                               const WriterFactory& writer_factory,
                               const DirectoryCreator& directory_creator,
                               const SymbolicLinkCreator& link_creator,
                               const ZipUnzipOptions& options) {
  ZipReader reader;
  reader.SetEncoding(options.encoding);
  reader.SetPassword(options.password);
  if (!reader.OpenFromPlatformFile(fd)) {
    nuvela::LogPrint(2, __FILE__, __LINE__,
                     "Cannot open ZIP from file handle %d", fd);
    return false;
  }

  LinkTracker links;
  while (const ZipReader::Entry* entry = reader.Next()) {
    const base::FilePath& path = entry->path;
    bool failed = false;
    const std::string shown_path = Redact(path);

    base::FilePath link;
    if (entry->is_unsafe) {
      nuvela::LogPrint(2, __FILE__, __LINE__, "Found unsafe entry %s in ZIP",
                       shown_path.c_str());
      failed = true;
    } else if (options.filter && !options.filter.Run(path)) {
      VLOG(1) << "Skipped ZIP entry " << shown_path;
      continue;
    } else if (links.IsBelowLink(path, &link)) {
      nuvela::LogPrint(2, __FILE__, __LINE__,
                       "Found entry %s in symlinked directory %s",
                       shown_path.c_str(), Redact(link).c_str());
      failed = true;
    } else if (entry->is_directory) {
      if (!directory_creator.Run(path)) {
        nuvela::LogPrint(2, __FILE__, __LINE__, "Cannot create directory %s",
                         shown_path.c_str());
        failed = true;
      }
    } else if (entry->is_symbolic_link) {
      std::string target_text;
      if (!link_creator) {
        nuvela::LogPrint(2, __FILE__, __LINE__, "Skipping symbolic link %s",
                         shown_path.c_str());
        failed = true;
      } else if (!reader.ExtractCurrentEntryToString(kMaxLinkTargetLength,
                                                     &target_text)) {
        nuvela::LogPrint(2, __FILE__, __LINE__, "Failed to read link target %s",
                         shown_path.c_str());
        failed = true;
      } else {
        const base::FilePath target(target_text);
        if (!links.MayLink(path, target)) {
          nuvela::LogPrint(
              2, __FILE__, __LINE__,
              "Won't create link with target climbing out of a link %s",
              Redact(target).c_str());
          failed = true;
        } else if (!link_creator.Run(target, path)) {
          nuvela::LogPrint(2, __FILE__, __LINE__,
                           "Failed to create symbolic link %s",
                           shown_path.c_str());
          failed = true;
        } else {
          links.AddLink(path, target);
        }
      }
    } else {
      std::unique_ptr<WriterDelegate> writer = writer_factory.Run(path);
      const bool extracted =
          writer &&
          (options.progress
               ? reader.ExtractCurrentEntry(writer.get(), options.progress)
               : reader.ExtractCurrentEntry(writer.get()));
      if (!extracted) {
        nuvela::LogPrint(2, __FILE__, __LINE__,
                         "Cannot extract file %s from ZIP", shown_path.c_str());
        failed = true;
      }
    }

    if (failed && !options.continue_on_error)
      return false;
  }
  // A corrupt directory ends the walk early; that fails the unzip whatever
  // continue_on_error says, since entries after it were never seen.
  return reader.ok();
}

}  // namespace

bool Unzip(const base::FilePath& zip_file,
           const base::FilePath& dest_dir,
           const ZipUnzipOptions& options,
           int symbolic_link_mode) {
  base::File file(zip_file, base::File::kOpenExisting | base::File::kRead);
  if (!file.IsValid()) {
    PLOG(ERROR) << "Cannot open " << Redact(zip_file) << ": "
                << base::File::ErrorToString(file.error_details());
    return false;
  }
  SymbolicLinkCreator link_creator;
  if (symbolic_link_mode == kSymbolicLinksInsideDestination)
    link_creator = base::BindRepeating(&CreateSymbolicLinkInside, dest_dir);
  const bool result = UnzipWithFilterAndWriters(
      file.GetPlatformFile(),
      base::BindRepeating(&CreateFilePathWriterDelegate, dest_dir),
      base::BindRepeating(&CreateDirectory, dest_dir), link_creator, options);
  file.Close();
  return result;
}

}  // namespace zip
