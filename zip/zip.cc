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

// What the files of one unzip may still write. Shared by every entry's
// writer, so an archive cannot spread a bomb over many entries.
class ByteBudget {
 public:
  explicit ByteBudget(uint64_t bytes) : remaining_(bytes) {}

  // Takes |bytes| from the budget; false, taking nothing, when it would pass
  // the budget.
  bool Take(uint64_t bytes) {
    if (bytes > remaining_) {
      exceeded_ = true;
      return false;
    }
    remaining_ -= bytes;
    return true;
  }
  bool exceeded() const { return exceeded_; }

 private:
  uint64_t remaining_;
  bool exceeded_ = false;
};

// Passes an entry's bytes on while the budget lasts; the refused write ends
// the extraction, whose failure removes the partial output.
class BudgetedWriterDelegate : public WriterDelegate {
 public:
  BudgetedWriterDelegate(std::unique_ptr<WriterDelegate> writer,
                         ByteBudget* budget)
      : writer_(std::move(writer)), budget_(budget) {}

  bool PrepareOutput() override { return writer_->PrepareOutput(); }
  bool WriteBytes(const char* data, int num_bytes) override {
    return budget_->Take(static_cast<uint64_t>(num_bytes)) &&
           writer_->WriteBytes(data, num_bytes);
  }
  void SetTimeModified(const base::Time& time) override {
    writer_->SetTimeModified(time);
  }
  void SetPosixFilePermissions(int mode) override {
    writer_->SetPosixFilePermissions(mode);
  }
  void OnError() override { writer_->OnError(); }

 private:
  const std::unique_ptr<WriterDelegate> writer_;
  ByteBudget* const budget_;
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
  ByteBudget budget(options.max_bytes);
  uint64_t entries = 0;
  while (const ZipReader::Entry* entry = reader.Next()) {
    if (entries++ == options.max_entries) {
      nuvela::LogPrint(2, __FILE__, __LINE__,
                       "ZIP holds more than %llu entries",
                       static_cast<unsigned long long>(options.max_entries));
      return false;
    }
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
                                                     &target_text) ||
                 !budget.Take(target_text.size())) {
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
      std::unique_ptr<WriterDelegate> file = writer_factory.Run(path);
      bool extracted = false;
      if (file) {
        BudgetedWriterDelegate writer(std::move(file), &budget);
        extracted = options.progress
                        ? reader.ExtractCurrentEntry(&writer, options.progress)
                        : reader.ExtractCurrentEntry(&writer);
      }
      if (!extracted) {
        nuvela::LogPrint(2, __FILE__, __LINE__,
                         "Cannot extract file %s from ZIP", shown_path.c_str());
        failed = true;
      }
    }

    if (budget.exceeded()) {
      nuvela::LogPrint(2, __FILE__, __LINE__,
                       "ZIP exceeds its budget of %llu bytes",
                       static_cast<unsigned long long>(options.max_bytes));
      return false;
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
