// A new ZIP archive built in memory over libzip: the one writer of packages
// made from parts (the new Word document's, the normalised workbook's).
// Rewriting some entries of an existing archive is rewrite_zip's
// (zip_archive.h). Every entry gets the same settings: Deflate at level 6
// (libdeflate's, deflated as each entry is added), the writer's one modification time, regular
// files 0644 and folders 0755 as Unix permissions, no encryption, no comments. The same entries and
// time always give the same bytes. One thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

typedef struct zip zip_t;
typedef struct zip_source zip_source_t;

namespace qm::zip {

struct Deflated;
struct MemoryArchive;

// A time a ZIP entry can hold: years 1980 to 2107, seconds in steps of two.
// It is stored as the DOS fields themselves, so the bytes written do not
// depend on the computer's time zone.
struct ZipTime {
  int year = 1980;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The raw Deflate streams a writer stored its files as, kept past finish()
// for a caller that checks the archive against what it wrote into it.
class DeflatedStreams {
 public:
  DeflatedStreams();
  ~DeflatedStreams();
  DeflatedStreams(DeflatedStreams&&) noexcept;
  DeflatedStreams& operator=(DeflatedStreams&&) noexcept;

  // The stream the file `name` was stored as; nothing for a name the
  // writer did not add as a file.
  std::optional<std::string_view> find(std::string_view name) const;

 private:
  friend class ZipWriter;
  std::map<std::string, std::unique_ptr<Deflated>, std::less<>> parts_;
};

class ZipWriter {
 public:
  // `time` is every entry's modification time; the default is the earliest
  // a ZIP entry can carry, 1980-01-01 00:00:00.
  explicit ZipWriter(ZipTime time = {});
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Errors are libzip's own texts (a time outside the ZIP range fails every
  // call with "the ZIP entry time is out of range").
  Result<void, std::string> add_folder(const std::string& name);
  // A file's content is deflated at once and not kept: it need only live
  // through the call.
  Result<void, std::string> add_file(const std::string& name, std::string_view content);
  // The archive's bytes, entries in the order they were added; the writer
  // is spent afterwards. With no entries it is the end record alone.
  // `streams`, when given, takes the files' streams instead of their being
  // freed.
  Result<std::string, std::string> finish(DeflatedStreams* streams = nullptr);

 private:
  Result<void, std::string> stamp(long long index, bool folder);

  std::unique_ptr<MemoryArchive> io_;  // what the source reads and writes; outlives it
  zip_source_t* source_ = nullptr;
  zip_t* archive_ = nullptr;
  std::string open_error_;
  uint16_t dos_date_ = 0;
  uint16_t dos_time_ = 0;
  std::vector<std::unique_ptr<Deflated>> parts_;       // alive until the archive is written
  std::vector<std::pair<std::string, size_t>> files_;  // each file added: name, part
};

}  // namespace qm::zip
