// A streaming ZIP archive writer (PKWARE application note): entries are
// Deflate-compressed and written front to back, never seeking back, so an
// archive can go straight into an HTTP reply. Each entry's CRC and sizes
// follow its data in a data descriptor; the central directory and the end
// records are written by Close.
//
// Every local header carries a ZIP64 extra field (with zero sizes) and every
// data descriptor 8-byte sizes, because the size of a streamed entry is not
// known when its header goes out; the central directory and the end records
// use the ZIP64 forms only where a value does not fit (sizes or offsets of
// 0xFFFFFFFF and more, 65,535 entries and more).
//
// Deflate is ISA-L's (igzip) where the build found it, several times faster
// than zlib's at a few per cent more output, and zlib's otherwise or when
// asked for. ISA-L's output would depend on how the data is cut into
// writes, so its input goes through a staging block of fixed size: with
// either engine the archive is a function of the bytes written alone.
//
// Output is appended to a caller-owned string that the caller may drain
// (clear) between calls. The writer's own memory is the Deflate state
// (zlib: about 256 KiB; ISA-L: about 470 KiB with its staging block,
// allocated with the first entry) and the central directory records (about
// 100 bytes per entry), whatever the amount of data; output is produced in
// 16 KiB chunks. Not thread-safe: one writer per archive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/time.h"

namespace nalu::zip {

struct EntryHeader {
  std::string name;     // UTF-8, at most 65,535 bytes
  std::string comment;  // UTF-8, at most 65,535 bytes; kept in the central directory
  Time modified;        // written as the process's local wall time and as Unix seconds
};

// The Deflate implementations a writer may use.
enum class DeflateEngine {
  kBest,  // ISA-L where the build has it, else zlib
  kZlib,
};

// True when the build has ISA-L's Deflate.
bool HaveISAL();

struct WriterOptions {
  // Compression level as zlib counts it, 0 to 9, or -1 for zlib's default
  // (6). ISA-L has levels 1 to 3: zlib's 1 to 3 map to its 1, 4 to 6 (and
  // -1) to its 2, 7 to 9 to its 3; level 0 (no compression) always uses
  // zlib.
  int level = -1;
  DeflateEngine engine = DeflateEngine::kBest;
  // Writes the ZIP64 forms everywhere they exist (central directory extra
  // fields with all three values, ZIP64 end records) even when nothing needs
  // them: lets tests check readers on small archives.
  bool force_zip64 = false;
};

class Writer {
 public:
  explicit Writer(std::string* out, WriterOptions options = {});
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Ends the current entry, if any, and begins `h`. A bad header (too long,
  // not UTF-8) is refused before anything is written: the current entry
  // then stays open.
  Status CreateEntry(const EntryHeader& h);
  // Compresses `data` into the current entry and appends what Deflate emits
  // meanwhile (Deflate holds back some tens of KiB until it has a block).
  Status Write(std::string_view data);
  // Ends the last entry and writes the central directory and the end
  // records (no archive comment). Nothing may be written afterwards.
  Status Close();

  // Bytes of archive appended to the output so far.
  uint64_t bytes_out() const { return bytes_out_; }

 private:
  class Deflater;
  class ZlibDeflater;
  class ISALDeflater;

  Status EndEntry();
  Status Deflate(std::string_view data, bool finish);
  // Appends compressed bytes of the current entry.
  void Emit(std::string_view bytes);
  void Append(std::string_view bytes);
  Status Fail(Error e);
  void WriteEnd();

  std::string* out_;
  WriterOptions options_;
  std::unique_ptr<Deflater> deflater_;  // created with the first entry
  std::string central_;                 // central directory records so far
  uint64_t entries_ = 0;
  uint64_t bytes_out_ = 0;
  bool closed_ = false;
  std::optional<Error> failed_;  // a zlib failure; the archive cannot go on

  // The entry being written, with what its central record needs.
  struct Entry {
    std::string name;
    std::string comment;
    uint16_t flags = 0;
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
    std::optional<uint32_t> mtime;  // Unix seconds, when they fit the extra field
    uint64_t offset = 0;            // of the local header
    uint64_t size = 0;
    uint64_t compressed = 0;
    uint32_t crc = 0;
  };
  std::optional<Entry> entry_;
};

}  // namespace nalu::zip
