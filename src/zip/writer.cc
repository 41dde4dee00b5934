/*
 * Produces a ZIP archive in one forward pass. CreateEntry puts out a local header, Write checksums
 * and compresses data behind it, EndEntry finishes the stream, appends the descriptor and queues a
 * central record in central_, and Close puts out those records and the end records. All archive
 * bytes go through Append, whose running count bytes_out_ supplies the offsets that the central
 * and end records store. A single Deflater serves successive entries, so it is reset after each
 * one. Once compression fails, the error stays in failed_ and later calls return it.
 */
#include "zip/writer.h"

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#if NALU_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

#include "util/escape.h"

namespace nalu::zip {

namespace {

// Signatures are written low byte first, so 0x04034b50 comes out as 50 4B 03 04, which begins with
// the letters PK.
constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kDataDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kEndSig = 0x06054b50;

// Bit 3 tells a reader that the CRC and sizes follow the data; bit 11 that name and comment are
// UTF-8.
constexpr uint16_t kFlagDataDescriptor = 1 << 3;
constexpr uint16_t kFlagUTF8 = 1 << 11;
constexpr uint16_t kMethodDeflate = 8;
// 4.5: ZIP64. Made by Unix (3), so the external attributes hold a mode.
constexpr uint16_t kVersionNeeded = 45;
constexpr uint16_t kVersionMadeBy = (3 << 8) | 45;
constexpr uint32_t kExternalAttrs = 0100644u << 16;  // regular file, rw-r--r--

constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kTimeExtraId = 0x5455;  // extended timestamp
constexpr uint8_t kTimeExtraMtime = 1;

// In a header field these two values mean "look in the ZIP64 form", so they cannot stand for
// themselves. That is why the tests below use >= and not >.
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;

// Output is produced in pieces of this size, whatever the input.
constexpr size_t kChunk = 16 * 1024;
// zlib counts input in uInt; larger writes go in pieces.
constexpr size_t kMaxInput = size_t{1} << 30;

// Appends `v` as `n` little-endian bytes.
template <int n>
void PutLE(std::string& s, uint64_t v) {
  // Shifting instead of copying memory gives the same bytes on any host: 45 as two bytes is 2D 00.
  char b[n];
  for (int i = 0; i < n; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  s.append(b, n);
}
void Put16(std::string& s, uint16_t v) { PutLE<2>(s, v); }
void Put32(std::string& s, uint32_t v) { PutLE<4>(s, v); }
void Put64(std::string& s, uint64_t v) { PutLE<8>(s, v); }

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

bool IsUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // A length of 0 marks an invalid sequence; returning there also keeps the loop from standing
    // still. Empty text passes.
    size_t n = ValidUTF8RuneLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The formats store both lengths in 16 bits, so this limit is what lets the later casts of name
// and comment sizes to uint16_t keep their value.
Status CheckText(std::string_view what, std::string_view text) {
  if (text.size() > kMax16) {
    return Error("zip entry " + std::string(what) + " is longer than 65535 bytes",
                 ErrorKind::kInvalidInput);
  }
  if (!IsUTF8(text)) {
    return Error("zip entry " + std::string(what) + " is not valid UTF-8",
                 ErrorKind::kInvalidInput);
  }
  return {};
}

// MS-DOS date and time of the wall clock fields, clamped to the years the
// format holds (1980 to 2107); seconds in steps of two.
void DOSDateTime(const Time::Civil& c, uint16_t& date, uint16_t& time) {
  if (c.year < 1980) {
    date = (1 << 5) | 1;  // 1980-01-01
    time = 0;
    return;
  }
  if (c.year > 2107) {
    // The largest values the fields are given: 127 years after 1980, and 29 two-second steps, so
    // 2107-12-31 23:59:58.
    date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
    time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
    return;
  }
  // Year, month and day take 7, 4 and 5 bits. 2024-03-15 gives 44 << 9 | 3 << 5 | 15 = 0x586F, and
  // 13:45:31 gives 13 << 11 | 45 << 5 | 15 = 0x6DAF, which reads back as 13:45:30.
  date = static_cast<uint16_t>(((c.year - 1980) << 9) | (c.month << 5) | c.day);
  time = static_cast<uint16_t>((c.hour << 11) | (c.minute << 5) | (c.second / 2));
}

void PutTimeExtra(std::string& s, uint32_t mtime) {
  Put16(s, kTimeExtraId);
  // Length of what follows: one flag byte and the four-byte time.
  Put16(s, 5);
  s += static_cast<char>(kTimeExtraMtime);
  Put32(s, mtime);
}

}  // namespace

// One raw Deflate stream (no zlib or gzip wrapper), restarted per entry.
class Writer::Deflater {
 public:
  // Virtual because the writer destroys the engine through a pointer to this base.
  virtual ~Deflater() = default;
  // Compresses `data`, and with `finish` ends the stream; every output
  // chunk goes to `emit`. An error is the implementation's message.
  virtual Status Deflate(std::string_view data, bool finish,
                         const std::function<void(std::string_view)>& emit) = 0;
  // Begins a new stream after a finished one.
  virtual Status Reset() = 0;
  // The CRC-32 of ZIP (and gzip) of `data`, continuing `crc`.
  virtual uint32_t CRC(uint32_t crc, std::string_view data) const = 0;
};

// Start must succeed before any other call; open_ records that, so that the destructor ends only a
// state that was really set up.
class Writer::ZlibDeflater final : public Deflater {
 public:
  ~ZlibDeflater() override {
    if (open_) deflateEnd(&z_);
  }

  Status Start(int level) {
    // Raw Deflate (negative window bits): the ZIP entry carries no zlib header.
    int rc = deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return Error(std::string("failed to start deflate: ") + zError(rc));
    open_ = true;
    return {};
  }

  Status Deflate(std::string_view data, bool finish,
                 const std::function<void(std::string_view)>& emit) override {
    char chunk[kChunk];
    do {
      size_t piece = std::min(data.size(), kMaxInput);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z_.avail_in = static_cast<uInt>(piece);
      data.remove_prefix(piece);
      // Z_FINISH may go only with the final piece, since it ends the stream. The outer loop runs
      // once even for empty data, which is how EndEntry finishes an entry without new input.
      bool last = finish && data.empty();
      for (;;) {
        z_.next_out = reinterpret_cast<Bytef*>(chunk);
        z_.avail_out = kChunk;
        int rc = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
        // Z_BUF_ERROR only means that no progress was possible. It occurs when the previous call
        // used up the input and exactly filled the chunk: the next one has nothing to do, emits
        // zero bytes and the loop ends.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
          return Error(std::string("failed to compress zip entry: ") +
                       (z_.msg != nullptr ? z_.msg : zError(rc)));
        }
        emit(std::string_view(chunk, kChunk - z_.avail_out));
        // Without finish, a full chunk may hide more pending output, so used-up input alone is not
        // enough to stop.
        if (last ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
      }
    } while (!data.empty());
    return {};
  }

  Status Reset() override {
    // Keeps the allocated state and the level, so a new entry costs no new allocation.
    if (deflateReset(&z_) != Z_OK) {
      return Error("failed to compress zip entry: cannot reset deflate");
    }
    return {};
  }

  uint32_t CRC(uint32_t crc, std::string_view data) const override {
    return static_cast<uint32_t>(
        crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  }

 private:
  z_stream z_{};
  bool open_ = false;
};

#if NALU_HAVE_ISAL
// Feeds ISA-L at fixed block boundaries of the entry's data, using stage_ to join small writes. s_
// keeps a pointer into level_buf_, so that vector must not be resized while the stream is in use.
class Writer::ISALDeflater final : public Deflater {
 public:
  // `level` is ISA-L's, 1 to 3.
  explicit ISALDeflater(int level) : level_buf_(LevelBufSize(level)) {
    stage_.reserve(kStage);
    // Init sets defaults, so the settings below have to come after it.
    isal_deflate_init(&s_);
    s_.level = static_cast<uint32_t>(level);
    s_.level_buf = level_buf_.data();
    s_.level_buf_size = static_cast<uint32_t>(level_buf_.size());
    s_.gzip_flag = IGZIP_DEFLATE;
    s_.flush = NO_FLUSH;
  }

  Status Deflate(std::string_view data, bool finish,
                 const std::function<void(std::string_view)>& emit) override {
    while (!data.empty()) {
      size_t n = std::min(data.size(), kStage - stage_.size());
      // True only when the stage is empty and a whole block remains. After a write of 10,000
      // bytes, one of 200,000 first fills the stage with 55,536, then sends two blocks directly
      // and stages the last 13,392: the cuts still fall at multiples of 65,536.
      if (n == kStage) {
        // A whole block straight from the caller's data.
        if (auto st = Run(data.substr(0, n), false, emit); !st) return st;
      } else {
        stage_.append(data.substr(0, n));
        if (stage_.size() == kStage) {
          if (auto st = Run(stage_, false, emit); !st) return st;
          stage_.clear();
        }
      }
      data.remove_prefix(n);
    }
    if (!finish) return {};
    // Runs even with an empty stage, because the stream still needs its end.
    Status st = Run(stage_, true, emit);
    stage_.clear();
    return st;
  }

  Status Reset() override {
    isal_deflate_reset(&s_);
    stage_.clear();
    return {};
  }

  uint32_t CRC(uint32_t crc, std::string_view data) const override {
    return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }

 private:
  // Input goes to ISA-L in blocks of this size (the last one shorter).
  static constexpr size_t kStage = 64 * 1024;

  static size_t LevelBufSize(int level) {
    switch (level) {
      case 1:
        return ISAL_DEF_LVL1_DEFAULT;
      case 2:
        return ISAL_DEF_LVL2_DEFAULT;
      default:
        return ISAL_DEF_LVL3_DEFAULT;
    }
  }

  Status Run(std::string_view in, bool last, const std::function<void(std::string_view)>& emit) {
    unsigned char chunk[kChunk];
    s_.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    s_.avail_in = static_cast<uint32_t>(in.size());
    s_.end_of_stream = last ? 1 : 0;
    for (;;) {
      s_.next_out = chunk;
      s_.avail_out = kChunk;
      int rc = isal_deflate(&s_);
      if (rc != COMP_OK) {
        return Error("failed to compress zip entry: ISA-L error " + std::to_string(rc));
      }
      emit(std::string_view(reinterpret_cast<const char*>(chunk), kChunk - s_.avail_out));
      // The last block is done only when ISA-L reports its end state, as closing output may take
      // several chunks. For other blocks a full chunk means there may be more to fetch.
      bool done =
          last ? s_.internal_state.state == ZSTATE_END : s_.avail_in == 0 && s_.avail_out != 0;
      if (done) return {};
    }
  }

  isal_zstream s_{};
  std::vector<uint8_t> level_buf_;
  std::string stage_;
};
#endif

bool HaveISAL() { return NALU_HAVE_ISAL != 0; }

Writer::Writer(std::string* out, WriterOptions options) : out_(out), options_(options) {}

// Defined here, where Deflater is a complete type, as the unique_ptr member needs for deletion.
Writer::~Writer() = default;

void Writer::Append(std::string_view bytes) {
  out_->append(bytes);
  // Counted separately because the caller may clear the string between calls, which makes its size
  // useless as an archive offset.
  bytes_out_ += bytes.size();
}

// Makes the error permanent: part of an entry may already be in the output and cannot be taken
// back.
Status Writer::Fail(Error e) {
  failed_ = e;
  return e;
}

Status Writer::CreateEntry(const EntryHeader& h) {
  if (failed_) return *failed_;
  if (closed_) return Error("zip archive is closed");
  if (h.name.empty()) return Error("zip entry name is empty", ErrorKind::kInvalidInput);
  if (auto s = CheckText("name", h.name); !s) return s;
  if (auto s = CheckText("comment", h.comment); !s) return s;

  if (!deflater_) {
    int level = std::clamp(options_.level, -1, 9);
#if NALU_HAVE_ISAL
    if (options_.engine == DeflateEngine::kBest && level != 0) {
      // Rounds up in thirds: 3 gives 5 / 3 = 1, 4 gives 6 / 3 = 2, and 9 gives 11 / 3 = 3.
      deflater_ = std::make_unique<ISALDeflater>(level < 0 ? 2 : (level + 2) / 3);
    }
#endif
    if (!deflater_) {
      auto z = std::make_unique<ZlibDeflater>();
      if (auto st = z->Start(level); !st) return Fail(st.error());
      deflater_ = std::move(z);
    }
  }
  // Comes after the checks, so a refused header leaves the open entry alone, and before the offset
  // is taken, so the previous descriptor is already counted.
  if (auto s = EndEntry(); !s) return s;

  Entry e;
  e.name = h.name;
  e.comment = h.comment;
  e.flags = kFlagDataDescriptor;
  // Plain ASCII reads the same either way, so the flag is set only when name or comment needs it.
  if (!IsASCII(h.name) || !IsASCII(h.comment)) e.flags |= kFlagUTF8;
  DOSDateTime(h.modified.Local().ToCivil(), e.dos_date, e.dos_time);
  int64_t unix = h.modified.ToUnix();
  // The extra field's time is a signed 32-bit number. Outside 0 to 2,147,483,647 the field is left
  // out and only the DOS time remains.
  if (unix >= 0 && unix <= std::numeric_limits<int32_t>::max()) {
    e.mtime = static_cast<uint32_t>(unix);
  }
  e.offset = bytes_out_;

  // The sizes are unknown yet: zero in the ZIP64 extra field, 0xFFFFFFFF in
  // the header fields to point at it, the real values in the descriptor.
  std::string extra;
  Put16(extra, kZip64ExtraId);
  Put16(extra, 16);
  Put64(extra, 0);
  Put64(extra, 0);
  if (e.mtime) PutTimeExtra(extra, *e.mtime);

  std::string head;
  // The fixed part of a local header is 30 bytes.
  head.reserve(30 + e.name.size() + extra.size());
  Put32(head, kLocalHeaderSig);
  Put16(head, kVersionNeeded);
  Put16(head, e.flags);
  Put16(head, kMethodDeflate);
  Put16(head, e.dos_time);
  Put16(head, e.dos_date);
  Put32(head, 0);  // CRC-32, in the descriptor
  Put32(head, kMax32);
  Put32(head, kMax32);
  Put16(head, static_cast<uint16_t>(e.name.size()));
  Put16(head, static_cast<uint16_t>(extra.size()));
  head += e.name;
  head += extra;
  Append(head);
  entry_ = std::move(e);
  return {};
}

Status Writer::Write(std::string_view data) {
  if (failed_) return *failed_;
  if (closed_) return Error("zip archive is closed");
  if (!entry_) return Error("no zip entry to write to");
  // CRC and size cover the uncompressed data; Emit counts the compressed bytes as they come out.
  entry_->crc = deflater_->CRC(entry_->crc, data);
  entry_->size += data.size();
  return Deflate(data, false);
}

void Writer::Emit(std::string_view bytes) {
  Append(bytes);
  entry_->compressed += bytes.size();
}

Status Writer::Deflate(std::string_view data, bool finish) {
  Status st = deflater_->Deflate(data, finish, [this](std::string_view b) { Emit(b); });
  if (!st) return Fail(st.error());
  return {};
}

Status Writer::EndEntry() {
  if (!entry_) return {};
  // Must come before the descriptor is built: finishing emits the held-back bytes, which still add
  // to e.compressed.
  if (auto s = Deflate({}, true); !s) return s;
  if (auto s = deflater_->Reset(); !s) return Fail(s.error());
  Entry& e = *entry_;

  std::string desc;
  Put32(desc, kDataDescriptorSig);
  Put32(desc, e.crc);
  Put64(desc, e.compressed);
  Put64(desc, e.size);
  Append(desc);

  // ZIP64 values in the central record: those that do not fit 32 bits, in
  // the fixed order size, compressed size, offset.
  bool force = options_.force_zip64;
  // Each value is judged alone. With a size of 5 GiB, 1 GiB compressed and offset 0, the extra
  // field holds just the size, its length is 8, and only the size field below is set to
  // 0xFFFFFFFF.
  bool big_size = force || e.size >= kMax32;
  bool big_compressed = force || e.compressed >= kMax32;
  bool big_offset = force || e.offset >= kMax32;
  std::string extra;
  if (big_size || big_compressed || big_offset) {
    Put16(extra, kZip64ExtraId);
    Put16(extra, static_cast<uint16_t>(8 * (big_size + big_compressed + big_offset)));
    if (big_size) Put64(extra, e.size);
    if (big_compressed) Put64(extra, e.compressed);
    if (big_offset) Put64(extra, e.offset);
  }
  if (e.mtime) PutTimeExtra(extra, *e.mtime);

  std::string& c = central_;
  Put32(c, kCentralHeaderSig);
  Put16(c, kVersionMadeBy);
  Put16(c, kVersionNeeded);
  Put16(c, e.flags);
  Put16(c, kMethodDeflate);
  Put16(c, e.dos_time);
  Put16(c, e.dos_date);
  Put32(c, e.crc);
  // Here the compressed size comes first, the reverse of the ZIP64 extra field.
  Put32(c, big_compressed ? kMax32 : static_cast<uint32_t>(e.compressed));
  Put32(c, big_size ? kMax32 : static_cast<uint32_t>(e.size));
  Put16(c, static_cast<uint16_t>(e.name.size()));
  Put16(c, static_cast<uint16_t>(extra.size()));
  Put16(c, static_cast<uint16_t>(e.comment.size()));
  Put16(c, 0);  // disk number start
  Put16(c, 0);  // internal attributes
  Put32(c, kExternalAttrs);
  Put32(c, big_offset ? kMax32 : static_cast<uint32_t>(e.offset));
  c += e.name;
  c += extra;
  c += e.comment;

  ++entries_;
  // Last, because e refers into entry_.
  entry_.reset();
  return {};
}

// With no entries this still writes a valid archive: an empty directory and the end record.
// Failure in EndEntry leaves closed_ false, but failed_ then blocks further calls.
Status Writer::Close() {
  if (failed_) return *failed_;
  if (closed_) return Error("zip archive is closed");
  if (entry_) {
    if (auto s = EndEntry(); !s) return s;
  }
  closed_ = true;
  WriteEnd();
  deflater_.reset();
  return {};
}

void Writer::WriteEnd() {
  // Taken before the append, so it is where the directory starts.
  uint64_t cd_offset = bytes_out_;
  uint64_t cd_size = central_.size();
  Append(central_);
  // Swapping frees the memory, where clear would keep the capacity.
  std::string().swap(central_);

  bool force = options_.force_zip64;
  // 65,534 entries is the most the plain count can express, as 65,535 is the marker.
  bool big_count = force || entries_ >= kMax16;
  bool big_size = force || cd_size >= kMax32;
  bool big_offset = force || cd_offset >= kMax32;
  std::string end;
  if (big_count || big_size || big_offset) {
    // Correct because end is still empty and is appended right here in one go, starting with the
    // ZIP64 record.
    uint64_t zip64_end_offset = bytes_out_;
    Put32(end, kZip64EndSig);
    // Leaves out the signature and this field itself, 12 bytes: two 2-byte, two 4-byte and four
    // 8-byte values follow.
    Put64(end, 44);  // size of the rest of this record
    Put16(end, kVersionMadeBy);
    Put16(end, kVersionNeeded);
    Put32(end, 0);  // this disk
    Put32(end, 0);  // disk of the central directory
    Put64(end, entries_);
    Put64(end, entries_);
    Put64(end, cd_size);
    Put64(end, cd_offset);

    Put32(end, kZip64LocatorSig);
    Put32(end, 0);  // disk of the ZIP64 end record
    Put64(end, zip64_end_offset);
    Put32(end, 1);  // number of disks
  }
  // The ZIP64 record holds all the real values, but here only those that do not fit become
  // markers, unless ZIP64 is forced.
  uint16_t count = big_count ? kMax16 : static_cast<uint16_t>(entries_);
  Put32(end, kEndSig);
  Put16(end, 0);  // this disk
  Put16(end, 0);  // disk of the central directory
  Put16(end, count);
  Put16(end, count);
  Put32(end, big_size ? kMax32 : static_cast<uint32_t>(cd_size));
  Put32(end, big_offset ? kMax32 : static_cast<uint32_t>(cd_offset));
  Put16(end, 0);  // no archive comment
  Append(end);
}

}  // namespace nalu::zip
