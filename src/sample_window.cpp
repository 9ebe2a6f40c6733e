// A window's search: a probe reads a chunk at an offset, skips to the next
// line start, and reads that line's first field. Chunks are cached, so a
// probe is one pread on lines shorter than a chunk.
#include "sample_window.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ios>
#include <limits>
#include <memory>
#include <string_view>

#include "line_reader.h"
#include "number_text.h"
#include "sample_rows.h"

namespace {

// Below this many bytes between the bounds of a search, the lines there are
// read one after another rather than probed.
constexpr std::uint64_t scan_bytes = 16 << 10;
constexpr std::size_t chunk_bytes = 4 << 10;

class probe_reader {
 public:
  probe_reader(int file, std::uint64_t size) : file_(file), size_(size) {}

  // The offset of the first of `stops` at or after `offset`, or the size.
  std::uint64_t find(std::uint64_t offset, std::string_view stops) {
    while (offset < size_) {
      load(offset);
      const std::string_view text(chunk_.get() + (offset - start_), length_ - (offset - start_));
      const std::size_t found = text.find_first_of(stops);
      if (found != std::string_view::npos) return offset + found;
      offset = start_ + length_;
    }
    return size_;
  }

  // Bytes [first, last), which lie in one chunk or are copied.
  std::string bytes(std::uint64_t first, std::uint64_t last) {
    std::string text;
    while (first < last) {
      load(first);
      const std::uint64_t end = std::min(last, start_ + length_);
      text.append(chunk_.get() + (first - start_), end - first);
      first = end;
    }
    return text;
  }

  std::size_t reads() const { return reads_; }

 private:
  void load(std::uint64_t offset) {
    if (offset >= start_ && offset < start_ + length_) return;
    const std::uint64_t want = std::min<std::uint64_t>(chunk_bytes, size_ - offset);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t read =
          ::pread(file_, chunk_.get() + got, want - got, static_cast<off_t>(offset + got));
      ++reads_;
      if (read < 0 && errno == EINTR) continue;
      if (read <= 0) throw std::ios_base::failure("read error");
      got += static_cast<std::size_t>(read);
    }
    start_ = offset;
    length_ = got;
  }

  int file_;
  std::uint64_t size_;
  std::unique_ptr<char[]> chunk_ = std::make_unique_for_overwrite<char[]>(chunk_bytes);
  std::uint64_t start_ = 0, length_ = 0;
  std::size_t reads_ = 0;
};

// Where line 10 starts, or the size where the file has fewer lines.
std::uint64_t data_start_of(probe_reader& reader, std::uint64_t size) {
  std::uint64_t start = 0;
  for (int line = 1; line <= 9 && start < size; ++line) start = reader.find(start, "\n") + 1;
  return std::min(start, size);
}

// A line's first field read as the reader reads it into `key`; false where
// it is no number.
bool read_first_field(std::string_view field, field_precision precision, double& key) {
  if (precision == field_precision::single) {
    float value;
    if (!number_text::parse_float(field, value)) return false;
    key = value;
    return true;
  }
  return number_text::parse_double(field, key);
}

class window_search {
 public:
  window_search(int file, std::uint64_t size, field_precision precision, double scale)
      : reader_(file, size),
        data_start_(data_start_of(reader_, size)),
        size_(size),
        precision_(precision),
        scale_(scale) {}

  // The start of the first line whose key satisfies `holds` (false, then
  // true, down an ordered file), or the size; a line out of order recorded.
  // `target` is the key where `holds` turns true: rows are of near-equal
  // width and their keys of near-equal steps, so a probe aimed where the
  // keys around it put the target lands a few lines from it, and a guard
  // probe a chunk beyond, on the other side, brackets it. Where that does
  // not halve the range, as on a file whose numbers jump, bisection does.
  template <typename Holds>
  std::uint64_t first_line_where(Holds holds, double target) {
    std::uint64_t low = data_start_, high = size_;
    double low_key = std::numeric_limits<double>::quiet_NaN(), high_key = low_key;
    // Every line read so far bounds the range, those of an earlier search too.
    for (const auto& [line, key] : seen_) {
      if (holds(key)) {
        high = line;
        high_key = key;
        break;
      }
      low = line;
      low_key = key;
    }
    std::uint64_t reach = chunk_bytes;
    while (high - low > scan_bytes && !out_of_order()) {
      const std::uint64_t before = high - low;
      const std::uint64_t aimed = aim(low, low_key, high, high_key, target);
      std::uint64_t line = probe(aimed, low, high);
      if (line >= high) line = probe(low + (high - low) / 2, low, high);
      if (line >= high) break;  // one long line: read it through
      const bool held = narrow(holds, line, low, low_key, high, high_key);
      if (high - low > scan_bytes) {
        const std::uint64_t guard =
            held ? (line - low > reach ? line - reach : low + 1) : std::min(high - 1, line + reach);
        line = probe(guard, low, high);
        if (line < high) narrow(holds, line, low, low_key, high, high_key);
        reach *= 8;
      }
      if (high - low > before / 2 && high - low > scan_bytes) {
        line = probe(low + (high - low) / 2, low, high);
        if (line >= high) break;
        narrow(holds, line, low, low_key, high, high_key);
      }
    }
    for (std::uint64_t line = low; line < high && !out_of_order(); line = end_of(line)) {
      if (holds(key_at(line))) return line;
    }
    return high;
  }

  // Reads the first data line's key and one of the last lines', which the
  // first probe is aimed by.
  void read_ends() {
    if (size_ - data_start_ <= scan_bytes) return;
    key_at(data_start_);
    const std::uint64_t last = probe(size_ - std::min(size_, chunk_bytes), data_start_, size_);
    if (last < size_) key_at(last);
  }

  // Checks the order of every line of [first, last).
  void check_lines(std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t line = first; line < last && !out_of_order(); line = end_of(line)) {
      key_at(line);
    }
  }

  bool out_of_order() const { return disorder_ != none; }
  std::uint64_t disorder() const { return disorder_; }
  std::size_t reads() const { return reader_.reads(); }

 private:
  static constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();

  // Where the keys at the bounds put the target, or the middle where they
  // do not tell: an open bound, a key missing, keys equal.
  static std::uint64_t aim(std::uint64_t low, double low_key, std::uint64_t high, double high_key,
                           double target) {
    const double share = (target - low_key) / (high_key - low_key);
    if (!(share > 0 && share < 1)) return low + (high - low) / 2;
    return low + static_cast<std::uint64_t>(share * static_cast<double>(high - low));
  }

  // The start of the first line after the line end before `offset`, which
  // lies in (low, high); high where there is none before it.
  std::uint64_t probe(std::uint64_t offset, std::uint64_t low, std::uint64_t high) {
    offset = std::clamp(offset, low + 1, high - 1);
    return std::min(reader_.find(offset - 1, "\n") + 1, high);
  }

  // Narrows [low, high) by the line starting at `line`; whether it held.
  template <typename Holds>
  bool narrow(Holds holds, std::uint64_t line, std::uint64_t& low, double& low_key,
              std::uint64_t& high, double& high_key) {
    const double key = key_at(line);
    if (holds(key)) {
      high = line;
      high_key = key;
      return true;
    }
    low = line;
    low_key = key;
    return false;
  }

  std::uint64_t end_of(std::uint64_t line) { return std::min(reader_.find(line, "\n") + 1, size_); }

  // The key of the line starting at `line`, checked against every key read
  // so far: none before it larger, none after it smaller.
  double key_at(std::uint64_t line) {
    const std::uint64_t end = reader_.find(line, ",\n");
    double key = std::numeric_limits<double>::quiet_NaN();  // no number: in no order
    if (read_first_field(reader_.bytes(line, end), precision_, key)) key *= scale_;
    const auto after = std::ranges::lower_bound(
        seen_, line, {}, [](const std::pair<std::uint64_t, double>& s) { return s.first; });
    const bool ordered = !std::isnan(key) &&
                         (after == seen_.begin() || std::prev(after)->second <= key) &&
                         (after == seen_.end() || after->first == line || key <= after->second);
    if (!ordered) {
      disorder_ = std::min(disorder_, line);
    } else if (after == seen_.end() || after->first != line) {
      seen_.insert(after, {line, key});
    }
    return key;
  }

  probe_reader reader_;
  std::uint64_t data_start_, size_;
  field_precision precision_;
  double scale_;
  std::vector<std::pair<std::uint64_t, double>> seen_;  // by offset
  std::uint64_t disorder_ = none;
};

// The 1-based line of the file that starts at `offset`.
std::size_t line_at(int file, std::uint64_t offset) {
  std::size_t line_ends = 0;
  const auto chunk = std::make_unique_for_overwrite<char[]>(1 << 20);
  for (std::uint64_t at = 0; at < offset;) {
    const ssize_t got = ::pread(file, chunk.get(), std::min<std::uint64_t>(1 << 20, offset - at),
                                static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::ios_base::failure("read error");
    line_ends += count_line_ends(chunk.get(), static_cast<std::size_t>(got));
    at += static_cast<std::uint64_t>(got);
  }
  return line_ends + 1;
}

}  // namespace

sample_window find_sample_window(int samples, std::uint64_t size, field_precision precision,
                                 double scale, double low, double high) {
  window_search search(samples, size, precision, scale);
  sample_window window;
  search.read_ends();
  window.first = search.first_line_where([&](double key) { return key >= low; }, low);
  window.last =
      std::max(window.first, search.first_line_where([&](double key) { return key > high; }, high));
  search.check_lines(window.first, window.last);
  if (search.out_of_order()) {
    window.out_of_order_line = line_at(samples, search.disorder());
    window.first = window.last = 0;
  }
  window.reads = search.reads();
  return window;
}

sample_lines_keys sample_keys(int samples, std::uint64_t size, field_precision precision,
                              std::uint64_t first, std::uint64_t last, bool integers) {
  probe_reader reader(samples, size);
  const std::uint64_t data_start = data_start_of(reader, size);
  // A block's offset stands for the start of the line after the next line
  // end at or after it, and none before line 10.
  const auto cut = [&](std::uint64_t offset) {
    if (offset >= size) return size;
    return std::max(data_start, std::min(reader.find(offset, "\n") + 1, size));
  };
  const std::uint64_t start = first == 0 ? data_start : cut(first);
  const std::uint64_t end = cut(last);
  sample_lines_keys lines;
  for (std::uint64_t line = start; line < end;) {
    const std::uint64_t field_end = reader.find(line, ",\n");
    double key;
    if (!read_first_field(reader.bytes(line, field_end), precision, key) ||
        (integers && !(std::isfinite(key) && std::floor(key) == key && std::abs(key) < 0x1p63))) {
      fail_samples(line_at(samples, line), 1);
    }
    lines.starts.push_back(line);
    lines.keys.push_back(key);
    line = std::min(reader.find(line, "\n") + 1, size);
  }
  return lines;
}
