#include "zip/writer.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "util/escape.h"

namespace nalu::zip {

namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kDataDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kEndSig = 0x06054b50;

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

constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;

// Output is produced in pieces of this size, whatever the input.
constexpr size_t kChunk = 16 * 1024;
// zlib counts input in uInt; larger writes go in pieces.
constexpr size_t kMaxInput = size_t{1} << 30;

// Appends `v` as `n` little-endian bytes.
template <int n>
void PutLE(std::string& s, uint64_t v) {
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
    size_t n = ValidUTF8RuneLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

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
    date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
    time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
    return;
  }
  date = static_cast<uint16_t>(((c.year - 1980) << 9) | (c.month << 5) | c.day);
  time = static_cast<uint16_t>((c.hour << 11) | (c.minute << 5) | (c.second / 2));
}

void PutTimeExtra(std::string& s, uint32_t mtime) {
  Put16(s, kTimeExtraId);
  Put16(s, 5);
  s += static_cast<char>(kTimeExtraMtime);
  Put32(s, mtime);
}

}  // namespace

struct Writer::Deflater {
  z_stream z{};
  bool open = false;
  ~Deflater() {
    if (open) deflateEnd(&z);
  }
};

Writer::Writer(std::string* out, WriterOptions options) : out_(out), options_(options) {}

Writer::~Writer() = default;

void Writer::Append(std::string_view bytes) {
  out_->append(bytes);
  bytes_out_ += bytes.size();
}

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
    deflater_ = std::make_unique<Deflater>();
    int level = std::clamp(options_.level, -1, 9);
    // Raw Deflate (negative window bits): the ZIP entry carries no zlib header.
    int rc = deflateInit2(&deflater_->z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
      deflater_.reset();
      return Fail(Error(std::string("failed to start deflate: ") + zError(rc)));
    }
    deflater_->open = true;
  }
  if (auto s = EndEntry(); !s) return s;

  Entry e;
  e.name = h.name;
  e.comment = h.comment;
  e.flags = kFlagDataDescriptor;
  if (!IsASCII(h.name) || !IsASCII(h.comment)) e.flags |= kFlagUTF8;
  DOSDateTime(h.modified.Local().ToCivil(), e.dos_date, e.dos_time);
  int64_t unix = h.modified.ToUnix();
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
  entry_->crc = static_cast<uint32_t>(
      crc32_z(entry_->crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  entry_->size += data.size();
  return Deflate(data, false);
}

Status Writer::Deflate(std::string_view data, bool finish) {
  z_stream& z = deflater_->z;
  char chunk[kChunk];
  do {
    size_t piece = std::min(data.size(), kMaxInput);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(piece);
    data.remove_prefix(piece);
    bool last = finish && data.empty();
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = kChunk;
      int rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return Fail(Error(std::string("failed to compress zip entry: ") +
                          (z.msg != nullptr ? z.msg : zError(rc))));
      }
      size_t produced = kChunk - z.avail_out;
      Append(std::string_view(chunk, produced));
      entry_->compressed += produced;
      if (last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
    }
  } while (!data.empty());
  return {};
}

Status Writer::EndEntry() {
  if (!entry_) return {};
  if (auto s = Deflate({}, true); !s) return s;
  if (deflateReset(&deflater_->z) != Z_OK) {
    return Fail(Error("failed to compress zip entry: cannot reset deflate"));
  }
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
  entry_.reset();
  return {};
}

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
  uint64_t cd_offset = bytes_out_;
  uint64_t cd_size = central_.size();
  Append(central_);
  std::string().swap(central_);

  bool force = options_.force_zip64;
  bool big_count = force || entries_ >= kMax16;
  bool big_size = force || cd_size >= kMax32;
  bool big_offset = force || cd_offset >= kMax32;
  std::string end;
  if (big_count || big_size || big_offset) {
    uint64_t zip64_end_offset = bytes_out_;
    Put32(end, kZip64EndSig);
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
