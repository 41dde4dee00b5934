/*
 * Reads a ZIP archive from its end: the end record, with its ZIP64 counterpart if there is one,
 * leads to the central directory, whose records are then walked in order. For each record
 * ReadLocal inflates the entry and compares header, data and descriptor with it. The regions must
 * follow one another without a gap, from byte 0 to the end record. One exact layout is accepted,
 * not every valid ZIP file. Reads go through Cursor, whose error flag stays set, so several fields
 * can be read before it is checked.
 */
#include "zip/testing/zip_reader.h"

#include <zlib.h>

#include <algorithm>

namespace nalu::zip::testing {

namespace {

// A 32-bit size or offset with this value stands for "see the ZIP64 data"; kMax16 does the same
// for the entry count.
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;

// Little-endian fields read front to back; running past the end sets bad.
class Cursor {
 public:
  Cursor(std::string_view s, uint64_t pos) : s_(s), pos_(pos) {}
  uint64_t pos() const { return pos_; }
  bool bad() const { return bad_; }
  uint64_t Get(int bytes) {
    // The position is compared first, since the subtraction would wrap around if it lay beyond the
    // end. After a failure each later read returns 0 as well.
    if (bad_ || pos_ > s_.size() || s_.size() - pos_ < static_cast<uint64_t>(bytes)) {
      bad_ = true;
      return 0;
    }
    uint64_t v = 0;
    // Goes from the last byte to the first, so the bytes 2D 00 give 0x002D, which is 45.
    for (int i = bytes - 1; i >= 0; --i) {
      v = (v << 8) | static_cast<unsigned char>(s_[pos_ + static_cast<uint64_t>(i)]);
    }
    pos_ += static_cast<uint64_t>(bytes);
    return v;
  }
  uint16_t U16() { return static_cast<uint16_t>(Get(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Get(4)); }
  uint64_t U64() { return Get(8); }
  std::string_view Bytes(uint64_t n) {
    if (bad_ || pos_ > s_.size() || s_.size() - pos_ < n) {
      bad_ = true;
      return {};
    }
    // A view into the archive, not a copy, so the archive has to outlive it.
    std::string_view v = s_.substr(pos_, n);
    pos_ += n;
    return v;
  }

 private:
  std::string_view s_;
  uint64_t pos_;
  bool bad_ = false;
};

Error Bad(std::string what) { return Error("zip: " + std::move(what)); }

// Extra fields of one header: the ZIP64 payload and the Unix mtime.
struct Extras {
  // Kept apart from the payload, because a field that is present but empty must be told from one
  // that is absent.
  bool has_zip64 = false;
  std::string_view zip64;
  std::optional<uint32_t> mtime;
};

Result<Extras> ParseExtras(std::string_view extra, const std::string& where) {
  Extras x;
  Cursor c(extra, 0);
  while (c.pos() < extra.size()) {
    uint16_t id = c.U16();
    uint16_t len = c.U16();
    std::string_view body = c.Bytes(len);
    if (c.bad()) return Bad(where + ": extra field runs past its end");
    // Each id is taken once; a repeated field falls through to the refusal below, like an unknown
    // one.
    if (id == 0x0001 && !x.has_zip64) {
      x.has_zip64 = true;
      x.zip64 = body;
    } else if (id == 0x5455 && !x.mtime) {
      // The length is tested first, so body[0] exists. The five bytes are a flag byte, where 1
      // means that only the modification time follows, and a 32-bit time.
      if (len != 5 || body[0] != 1) return Bad(where + ": extended timestamp is not mtime only");
      Cursor t(body, 1);
      x.mtime = t.U32();
    } else {
      return Bad(where + ": unexpected extra field " + std::to_string(id));
    }
  }
  return x;
}

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

// Inflates raw Deflate data that starts at `in` into `out`; returns the
// number of compressed bytes the stream took.
Result<uint64_t> Inflate(std::string_view in, std::string& out) {
  z_stream z{};
  // Negative window bits select raw Deflate, without a zlib header or checksum.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return Bad("inflateInit2 failed");
  uint64_t used = 0;
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // avail_in is a 32-bit count, so long input is handed over in pieces of at most 1 GiB.
    size_t piece = std::min<size_t>(in.size() - used, size_t{1} << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + used));
    z.avail_in = static_cast<uInt>(piece);
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_in is what inflate left over, so only bytes the stream really took are counted. The
    // caller needs this to find the data descriptor.
    used += piece - z.avail_in;
    out.append(buf, sizeof buf - z.avail_out);
    // With no input left and no progress possible the stream is cut short; without this exit the
    // loop would never end.
    if (rc == Z_BUF_ERROR && piece == 0) break;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return Bad("deflate data is broken or cut short");
  return used;
}

// The entry goes to the caller; the other fields serve only to check the local header, data and
// descriptor.
struct Central {
  ReadEntry entry;
  uint32_t crc = 0;
  uint64_t size = 0;
  uint64_t compressed = 0;
  uint64_t offset = 0;
};

// Reads from the shared cursor and leaves it at the start of the next record.
Result<Central> ParseCentral(Cursor& c, uint64_t index) {
  std::string where = "central record " + std::to_string(index);
  Central r;
  if (c.U32() != 0x02014b50) return Bad(where + ": bad signature");
  // The high byte 3 means Unix and the low byte 45 means version 4.5 of the format.
  if (c.U16() != ((3 << 8) | 45)) return Bad(where + ": version made by is not Unix 4.5");
  if (c.U16() != 45) return Bad(where + ": version needed is not 4.5");
  r.entry.flags = c.U16();
  if (c.U16() != 8) return Bad(where + ": method is not Deflate");
  r.entry.dos_time = c.U16();
  r.entry.dos_date = c.U16();
  r.crc = c.U32();
  uint32_t compressed32 = c.U32();
  uint32_t size32 = c.U32();
  uint16_t name_len = c.U16();
  uint16_t extra_len = c.U16();
  uint16_t comment_len = c.U16();
  if (c.U16() != 0) return Bad(where + ": disk number is not 0");
  c.U16();  // internal attributes
  // The Unix mode sits in the upper 16 bits: octal 0100644 is a regular file with permissions
  // 0644.
  if (c.U32() != 0100644u << 16) return Bad(where + ": external attributes are not a 0644 file");
  uint32_t offset32 = c.U32();
  r.entry.name = std::string(c.Bytes(name_len));
  std::string_view extra = c.Bytes(extra_len);
  r.entry.comment = std::string(c.Bytes(comment_len));
  // One test covers the reads above, as the flag stays set. A cut record may be refused earlier,
  // when a failed read gives 0 where another value is required.
  if (c.bad()) return Bad(where + ": cut short");

  auto x = ParseExtras(extra, where);
  if (!x.ok()) return x.error();
  r.entry.mtime = x->mtime;
  r.entry.central_zip64 = x->has_zip64;
  Cursor z(x->zip64, 0);
  // The ZIP64 payload holds only values whose 32-bit field is 0xFFFFFFFF, in the order size,
  // compressed size, offset. If just the offset is saturated, the payload is 8 bytes and all of it
  // is the offset. The order of these three lines therefore matters.
  r.size = size32 == kMax32 ? z.U64() : size32;
  r.compressed = compressed32 == kMax32 ? z.U64() : compressed32;
  r.offset = offset32 == kMax32 ? z.U64() : offset32;
  if (z.bad() || z.pos() != x->zip64.size()) {
    return Bad(where + ": ZIP64 extra field does not match the 0xFFFFFFFF fields");
  }
  // An empty payload passes the check above when no field is saturated (position 0 equals length
  // 0), so it needs its own.
  if (x->has_zip64 && x->zip64.empty()) return Bad(where + ": empty ZIP64 extra field");

  // Bit 3 announces a data descriptor and bit 11 marks UTF-8 text. The flags must be 8 for a plain
  // ASCII name and comment and 8 + 2048 = 2056 otherwise.
  uint16_t want_flags = 1 << 3;
  if (!IsASCII(r.entry.name) || !IsASCII(r.entry.comment)) want_flags |= 1 << 11;
  if (r.entry.flags != want_flags) return Bad(where + ": flags " + std::to_string(r.entry.flags));
  return r;
}

// Reads the entry whose local header is at `pos`, checks it against its
// central record, and returns where its data descriptor ends.
Result<uint64_t> ReadLocal(std::string_view a, uint64_t pos, Central& r) {
  const std::string where = "entry " + r.entry.name;
  Cursor c(a, pos);
  if (c.U32() != 0x04034b50) return Bad(where + ": bad local header signature");
  if (c.U16() != 45) return Bad(where + ": local version needed is not 4.5");
  if (c.U16() != r.entry.flags) return Bad(where + ": local flags differ");
  if (c.U16() != 8) return Bad(where + ": local method is not Deflate");
  if (c.U16() != r.entry.dos_time || c.U16() != r.entry.dos_date) {
    return Bad(where + ": local time differs");
  }
  if (c.U32() != 0) return Bad(where + ": local CRC is not zero");
  // The real sizes follow the data in the descriptor, so the header holds markers here and two
  // zero 64-bit sizes in its ZIP64 field.
  if (c.U32() != kMax32 || c.U32() != kMax32)
    return Bad(where + ": local sizes are not 0xFFFFFFFF");
  uint16_t name_len = c.U16();
  uint16_t extra_len = c.U16();
  if (c.Bytes(name_len) != r.entry.name) return Bad(where + ": local name differs");
  std::string_view extra = c.Bytes(extra_len);
  if (c.bad()) return Bad(where + ": local header cut short");
  auto x = ParseExtras(extra, where + " (local)");
  if (!x.ok()) return x.error();
  // The length is given because a view made from the literal alone would stop at the first zero
  // byte and be empty.
  if (x->zip64 != std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16)) {
    return Bad(where + ": local ZIP64 extra field is not two zero sizes");
  }
  // Compares optionals, so the time must be absent from both headers or present and equal in both.
  if (x->mtime != r.entry.mtime) return Bad(where + ": local mtime differs");

  // The stream gets the whole rest of the archive and finds its own end. The stored size is
  // compared with that result rather than used as a limit.
  auto used = Inflate(a.substr(c.pos()), r.entry.data);
  if (!used.ok()) return used.error().Wrap(where);
  if (*used != r.compressed) return Bad(where + ": compressed size differs from the data");
  if (r.entry.data.size() != r.size) return Bad(where + ": size differs from the data");
  uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(r.entry.data.data()), r.entry.data.size());
  if (crc != r.crc) return Bad(where + ": CRC-32 differs from the data");

  // The descriptor starts right after the last compressed byte and takes 4 + 4 + 8 + 8 = 24 bytes.
  Cursor d(a, c.pos() + *used);
  if (d.U32() != 0x08074b50) return Bad(where + ": no data descriptor signature");
  if (d.U32() != r.crc || d.U64() != r.compressed || d.U64() != r.size) {
    return Bad(where + ": data descriptor differs from the central record");
  }
  // Needed for an entry without data: its size is 0, which is also what a failed read returns, so
  // the comparison above can pass.
  if (d.bad()) return Bad(where + ": data descriptor cut short");
  return d.pos();
}

}  // namespace

Result<ReadArchive> ReadZip(std::string_view a) {
  ReadArchive out;
  if (a.size() < 22) return Bad("shorter than an end record");
  // An end record without a comment is 22 bytes. Only this one place is tried, so a single byte
  // appended to the archive makes the signature check fail.
  uint64_t end_pos = a.size() - 22;
  Cursor e(a, end_pos);
  if (e.U32() != 0x06054b50) return Bad("no end record at the end (or an archive comment)");
  if (e.U16() != 0 || e.U16() != 0) return Bad("end record names another disk");
  uint16_t count_disk16 = e.U16();
  uint16_t count16 = e.U16();
  uint32_t cd_size32 = e.U32();
  uint32_t cd_offset32 = e.U32();
  if (e.U16() != 0) return Bad("archive comment present");
  if (count_disk16 != count16) return Bad("entry counts of the end record differ");

  uint64_t count = count16, cd_size = cd_size32, cd_offset = cd_offset32;
  uint64_t cd_end_expected = end_pos;
  bool sentinel = count16 == kMax16 || cd_size32 == kMax32 || cd_offset32 == kMax32;
  // The ZIP64 locator, if present, is the 20 bytes right before the end record.
  Cursor l(a, end_pos >= 20 ? end_pos - 20 : 0);
  if (end_pos >= 20 && l.U32() == 0x07064b50) {
    out.zip64_end = true;
    if (l.U32() != 0) return Bad("ZIP64 locator names another disk");
    uint64_t z64_pos = l.U64();
    if (l.U32() != 1) return Bad("ZIP64 locator: number of disks is not 1");
    if (end_pos < 20 + 56 || z64_pos != end_pos - 20 - 56) {
      return Bad("ZIP64 end record is not right before its locator");
    }
    Cursor z(a, z64_pos);
    if (z.U32() != 0x06064b50) return Bad("bad ZIP64 end record signature");
    // The stored size leaves out the signature and the size field itself: 56 - 4 - 8 = 44.
    if (z.U64() != 44) return Bad("ZIP64 end record size is not 44");
    z.U16();
    if (z.U16() != 45) return Bad("ZIP64 end record: version needed is not 4.5");
    if (z.U32() != 0 || z.U32() != 0) return Bad("ZIP64 end record names another disk");
    uint64_t count_disk = z.U64();
    count = z.U64();
    cd_size = z.U64();
    cd_offset = z.U64();
    if (count_disk != count) return Bad("entry counts of the ZIP64 end record differ");
    // Each field of the old end record must hold either its marker or the same value as the ZIP64
    // record.
    if ((count16 != kMax16 && count16 != count) || (cd_size32 != kMax32 && cd_size32 != cd_size) ||
        (cd_offset32 != kMax32 && cd_offset32 != cd_offset)) {
      return Bad("end record differs from the ZIP64 end record");
    }
    // With ZIP64 records present, the directory has to end before them instead of before the end
    // record.
    cd_end_expected = z64_pos;
  } else if (sentinel) {
    return Bad("end record holds 0xFFFF(FFFF) without a ZIP64 end record");
  }
  // The first test keeps the subtraction from wrapping around when the offset lies too far back.
  if (cd_offset > cd_end_expected || cd_end_expected - cd_offset != cd_size) {
    return Bad("central directory does not end where the end records begin");
  }

  Cursor c(a, cd_offset);
  // Starts at 0, so nothing may come before the first entry.
  uint64_t next_local = 0;
  for (uint64_t i = 0; i < count; ++i) {
    auto r = ParseCentral(c, i);
    if (!r.ok()) return r.error();
    // Entries must be stored in directory order with neither gap nor overlap.
    if (r->offset != next_local) {
      return Bad("entry " + r->entry.name + ": local header is not where the previous entry ends");
    }
    auto end = ReadLocal(a, r->offset, *r);
    if (!end.ok()) return end.error();
    next_local = *end;
    out.entries.push_back(std::move(r->entry));
  }
  // Checks that the counted records fill the directory exactly; a record beyond the count would
  // leave the cursor short of its end.
  if (c.pos() != cd_offset + cd_size) return Bad("central directory size differs from its records");
  // Also covers an archive without entries, whose directory must then start at byte 0.
  if (next_local != cd_offset) return Bad("central directory does not follow the last entry");
  return out;
}

}  // namespace nalu::zip::testing
