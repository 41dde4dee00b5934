// Compresses a stream of feature-usage-like CSV records through zip::Writer
// in 4096-byte writes, as the export does, and writes the archive to a file
// (default /dev/null), draining the output whenever it passes 64 KiB. As the
// baseline it runs the same stream through bare zlib raw Deflate at the same
// level in the same run, and prints both rates and their ratio.
//
//   zip_stream [--mb N] [--entries K] [--level L] [--repeat] [--no-baseline] [--out FILE]
//   zip_stream --csv FILE [--mb N] [--repeat]
//
// --csv writes the uncompressed stream itself to FILE and nothing else, so
// that other compressors (gzip -6) can be timed on the very same bytes.
// --repeat writes one record over and over (compresses ~1000:1, for the
// ZIP64 check of an entry past 4 GiB without a 4 GiB file).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "util/csv.h"
#include "zip/writer.h"

namespace {

// A CSV stream of feature-usage-like records: a pool of 16 MiB of distinct
// records built once (so that generating the stream costs a copy, not the
// time measured), repeated as often as needed; Deflate's 32 KiB window
// never sees the repetition.
class CSVStream {
 public:
  explicit CSVStream(bool repeat) {
    if (repeat) {
      while (pool_.size() < (64 << 10)) {
        pool_ += "cluster-1,app-1,session-1,component,2023-11-14T22:13:20Z,42,{}\n";
      }
      return;
    }
    std::mt19937_64 rng(42);
    pool_.reserve((16 << 20) + 512);
    for (uint64_t row = 0; pool_.size() < (16 << 20); ++row) {
      std::string cluster = "cluster-" + std::to_string(rng() % 5);
      char app[33];
      std::snprintf(app, sizeof app, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                    static_cast<unsigned long long>(rng() % 64));
      std::string session = "s" + std::to_string(row / 50);
      std::string time = "2023-11-14T22:" + std::to_string(10 + (row / 60) % 50) + ":" +
                         std::to_string(10 + row % 50) + "+01:00";
      std::string mask = std::to_string(static_cast<int64_t>(rng() & 0xFFFF0F0F));
      std::string stats = "{\"cpu\":" + std::to_string(rng() % 100) +
                          ",\"mem\":" + std::to_string(rng() % 4096) + "}";
      nalu::AppendCSVRecord(pool_, {cluster, app, session, "web", time, mask, stats});
    }
  }

  // The next `n` bytes of the stream.
  void Fill(std::string& block, size_t n) {
    block.clear();
    while (block.size() < n) {
      size_t take = std::min(n - block.size(), pool_.size() - pos_);
      block.append(pool_, pos_, take);
      pos_ = (pos_ + take) % pool_.size();
    }
  }

 private:
  std::string pool_;
  size_t pos_ = 0;
};

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mb = 100;
  int entries = 1;
  int level = 6;
  bool repeat = false;
  bool baseline = true;
  const char* out_path = "/dev/null";
  const char* csv_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&] {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zip_stream: %s needs a value\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--mb") {
      mb = std::strtoull(next(), nullptr, 10);
    } else if (a == "--entries") {
      entries = std::atoi(next());
    } else if (a == "--level") {
      level = std::atoi(next());
    } else if (a == "--repeat") {
      repeat = true;
    } else if (a == "--no-baseline") {
      baseline = false;
    } else if (a == "--csv") {
      csv_path = next();
    } else if (a == "--out") {
      out_path = next();
    } else {
      std::fprintf(stderr,
                   "usage: zip_stream [--mb N] [--entries K] [--level L] [--repeat] "
                   "[--out FILE]\n");
      return 2;
    }
  }
  if (entries < 1) entries = 1;
  const uint64_t total = mb << 20;
  constexpr size_t kBlock = 4096;
  constexpr size_t kDrainAt = 64 * 1024;

  int fd = open(csv_path != nullptr ? csv_path : out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror(csv_path != nullptr ? csv_path : out_path);
    return 1;
  }
  auto flush = [&](std::string& out) {
    for (size_t off = 0; off < out.size();) {
      ssize_t n = write(fd, out.data() + off, out.size() - off);
      if (n <= 0) {
        std::perror("write");
        std::exit(1);
      }
      off += static_cast<size_t>(n);
    }
    out.clear();
  };

  std::string out, block;
  if (csv_path != nullptr) {
    CSVStream stream(repeat);
    for (uint64_t left = total; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kDrainAt, left));
      stream.Fill(out, n);
      flush(out);
      left -= n;
    }
    close(fd);
    return 0;
  }

  // The archive.
  size_t max_out = 0;
  CSVStream stream(repeat);
  auto start = std::chrono::steady_clock::now();
  nalu::zip::Writer w(&out, {.level = level});
  uint64_t per_entry = total / static_cast<uint64_t>(entries);
  for (int e = 0; e < entries; ++e) {
    std::string name = "part-" + std::to_string(e) + ".csv";
    if (auto s = w.CreateEntry({name, "Generated by N/A-N/A", nalu::Time::Now()}); !s) {
      std::fprintf(stderr, "zip_stream: %s\n", s.error().message().c_str());
      return 1;
    }
    uint64_t left = e + 1 == entries ? total - per_entry * static_cast<uint64_t>(e) : per_entry;
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, left));
      stream.Fill(block, n);
      if (auto s = w.Write(block); !s) {
        std::fprintf(stderr, "zip_stream: %s\n", s.error().message().c_str());
        return 1;
      }
      left -= n;
      max_out = std::max(max_out, out.size());
      if (out.size() >= kDrainAt) flush(out);
    }
  }
  if (auto s = w.Close(); !s) {
    std::fprintf(stderr, "zip_stream: %s\n", s.error().message().c_str());
    return 1;
  }
  flush(out);
  close(fd);
  double zip_s = Seconds(std::chrono::steady_clock::now() - start);

  // The baseline: the same stream through bare raw Deflate, output dropped.
  double base_s = 0;
  uint64_t base_out = 0;
  if (baseline) {
    CSVStream base_stream(repeat);
    start = std::chrono::steady_clock::now();
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    char chunk[16 * 1024];
    for (uint64_t left = total; left > 0 || z.avail_in > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, left));
      base_stream.Fill(block, n);
      left -= n;
      z.next_in = reinterpret_cast<Bytef*>(block.data());
      z.avail_in = static_cast<uInt>(n);
      int flush_mode = left == 0 ? Z_FINISH : Z_NO_FLUSH;
      int rc;
      do {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        rc = deflate(&z, flush_mode);
        base_out += sizeof chunk - z.avail_out;
      } while (z.avail_out == 0 || (flush_mode == Z_FINISH && rc != Z_STREAM_END));
    }
    deflateEnd(&z);
    base_s = Seconds(std::chrono::steady_clock::now() - start);
  }

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  double mib = static_cast<double>(total) / (1 << 20);
  std::printf("zip_stream: %.0f MiB of CSV in %d entr%s, level %d\n", mib, entries,
              entries == 1 ? "y" : "ies", level);
  std::printf("  zip::Writer   %8.1f MB/s  %12llu bytes out\n", mib / zip_s,
              static_cast<unsigned long long>(w.bytes_out()));
  if (baseline) {
    std::printf("  zlib deflate  %8.1f MB/s  %12llu bytes out (baseline)\n", mib / base_s,
                static_cast<unsigned long long>(base_out));
    std::printf("  ratio writer/baseline time %.3f\n", zip_s / base_s);
  }
  std::printf(
      "  largest output between drains %zu bytes; max RSS %ld KiB (16 MiB record pool included)\n",
      max_out, ru.ru_maxrss);
  return 0;
}
