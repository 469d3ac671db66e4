// SPDX-License-Identifier: MIT
#include "functions/own.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "input/fingerprint.h"
#include "line_splitter.h"

namespace tarn::compare {
namespace {

using Lib32 = std::uint32_t (*)(const void*, std::size_t);
using Lib64 = std::uint64_t (*)(const void*, std::size_t);

// A key's value by its fingerprint: open addressing, linear probing from the
// fingerprint's top bits (fingerprints are 0 nowhere but in an empty slot).
struct ValuesTable {
  // Both fields are zero in an unused slot. A zero fingerprint is what ends a probe, so a key's
  // fingerprint must never be 0.
  struct Entry {
    std::uint64_t fingerprint = 0;
    std::uint64_t value = 0;
  };
  std::vector<Entry> entries;
  // Not usable until size_for has run: with no entries there is nothing to probe, and a 64-bit
  // value cannot be shifted by 64.
  unsigned shift = 64;
  // Set by find when a key has no entry. It is atomic so that lookups on several threads may set
  // it, and relaxed because it guards no other data.
  std::atomic<bool> missed{false};

  void size_for(std::uint64_t keys) {
    // A quarter more slots than keys, plus one, rounded up to a power of two: 100 keys ask for 126
    // and get 128 slots, with a shift of 57. At least one slot stays empty, without which a probe
    // for an absent key would not end.
    const std::uint64_t slots = std::bit_ceil(std::max<std::uint64_t>(16, keys + keys / 4 + 1));
    entries.assign(slots, Entry{});
    shift = 64 - static_cast<unsigned>(std::countr_zero(slots));
  }
  // The entry of `fingerprint`, or the empty one where it would go.
  Entry& slot(std::uint64_t fingerprint) {
    const std::size_t mask = entries.size() - 1;
    // The mask wraps the probe round. With 16 slots the shift is 60, so a fingerprint whose top
    // four bits are 1111 starts at slot 15 and goes on at slot 0.
    for (std::size_t i = fingerprint >> shift;; i = (i + 1) & mask) {
      Entry& e = entries[i];
      if (e.fingerprint == fingerprint || e.fingerprint == 0) return e;
    }
  }
  std::uint64_t find(std::uint64_t fingerprint) {
    // On a miss the entry is an empty one, so the value returned is 0; the caller cannot tell it
    // from a real 0, and values_missed is how the miss comes to light.
    const Entry& e = slot(fingerprint);
    if (e.fingerprint == 0) missed.store(true, std::memory_order_relaxed);
    return e.value;
  }
};

// The addresses from dlsym, by slot. Libraries and values files number their slots separately, so
// slot 0 can be in use in both arrays.
std::array<void*, kOwnSlots> lib_slots{};
std::array<ValuesTable, kOwnSlots> values_slots;

// A HashFn is a bare pointer with nowhere to keep which library it means, so the slot is built
// into the code: one instance a slot, each reading its own array element.
template <unsigned I>
std::uint32_t lib32(const void* data, std::uint32_t length) {
  // dlsym gives an address without a type; the width in the user's text alone decides whether it
  // is called as Lib32 or Lib64. The length widens to the size_t those functions take.
  return reinterpret_cast<Lib32>(lib_slots[I])(data, length);
}
template <unsigned I>
std::uint64_t lib64(const void* data, std::uint32_t length) {
  return reinterpret_cast<Lib64>(lib_slots[I])(data, length);
}
template <unsigned I>
std::uint32_t values32(const void* data, std::uint32_t length) {
  // The cast drops nothing for paired values, as pair_values refuses a value above 0xFFFFFFFF for
  // a 32-bit function.
  return static_cast<std::uint32_t>(
      values_slots[I].find(key_fingerprint(static_cast<const unsigned char*>(data), length)));
}
template <unsigned I>
std::uint64_t values64(const void* data, std::uint32_t length) {
  return values_slots[I].find(key_fingerprint(static_cast<const unsigned char*>(data), length));
}

// Expands each template over every slot number at compile time, so that a slot known only at run
// time can pick its function from an array.
template <std::size_t... I>
constexpr auto forwarders(std::index_sequence<I...>) {
  struct Set {
    std::array<HashFn, kOwnSlots> lib32, values32;
    std::array<WideHashFn, kOwnSlots> lib64, values64;
  };
  // The order of the initialisers must follow the order of the members: both 32-bit arrays, then
  // both 64-bit ones.
  return Set{{lib32<I>...}, {values32<I>...}, {lib64<I>...}, {values64<I>...}};
}
constexpr auto kForwarders = forwarders(std::make_index_sequence<kOwnSlots>{});

// What each own function is, for the process's life (HashFunction points
// into it).
struct Own {
  std::string name;
  // Its address is also the identity of the function: pair_values finds the entry by comparing it
  // with HashFunction::origin.
  HashOrigin origin;
  unsigned slot = 0;
};
// A deque, because adding at its end does not move the elements already there. HashFunction holds
// a view of the name and a pointer to the origin, and both would dangle if a vector grew.
std::deque<Own> owns;
unsigned lib_count = 0, values_count = 0;
std::deque<std::string> kept_names;

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// "NAME=REST": the name where the text starts with one (letters, digits and
// _ . # + -), else none.
std::pair<std::string_view, std::string_view> split_name(std::string_view text) {
  const std::size_t eq = text.find('=');
  // \"fast=./libx.so:f:64\" gives the name fast. In \"./a=b.so:f:32\" the part before the sign has
  // a slash, so there is no name and the whole text is the rest.
  if (eq == std::string_view::npos || eq == 0) return {{}, text};
  const std::string_view name = text.substr(0, eq);
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("_.#+-", c) != nullptr;
  });
  return plain ? std::pair{name, text.substr(eq + 1)} : std::pair{std::string_view{}, text};
}

// One name a function: none of the registry's, nor the words --hash takes.
bool name_is_free(std::string_view option, std::string_view name, std::string& error) {
  bool taken = false;
  for (const std::string_view word : {"tarn", "all", "default", "absl_hash"}) {
    taken = taken || same_name(name, word);
  }
  for (const HashFunction& f : available_hashes()) taken = taken || same_name(name, f.name);
  for (const Own& o : owns) taken = taken || same_name(name, o.name);
  if (taken) {
    error = std::string(option) + ": the name '" + std::string(name) +
            "' is taken; give another as NAME=" + (option == "--hash-lib" ? "LIB:SYMBOL:BITS" : "FILE");
  }
  return !taken;
}

HashFunction function_of(const Own& own, unsigned bits, HashFn fn32, WideHashFn fn64) {
  // Exactly one of the two pointers is set, by the width. `own` must be the element kept in `owns`
  // and not a temporary, since the result refers to it. The batch form stays null, so hash_batch
  // makes one call a key.
  HashFunction f{own.name, bits == 32 ? fn32 : nullptr, bits, bits == 64 ? fn64 : nullptr};
  f.origin = &own.origin;
  return f;
}

// The lines of a file, read in blocks: each line's bytes while it has at
// most `limit`, else only its length.
class LineReader {
 public:
  // At most `limit` bytes of an unfinished line are kept, so each read has at least 1 MiB of room.
  // A read into no room would return 0 and look like the end of the file.
  LineReader(int fd, std::size_t limit) : fd_(fd), limit_(limit), buffer_(limit + (1u << 20)) {}

  // 1: a line (`data` null where it is longer than the limit; `ended` false
  // for bytes after the last line feed), 0: the end, -1: a read error.
  int next(const unsigned char*& data, std::uint64_t& length, bool& ended) {
    for (;;) {
      unsigned char* const base = buffer_.data();
      // The search starts at scan_, not at the line's start, so bytes already searched in an
      // earlier block are not searched again.
      if (const void* lf = std::memchr(base + scan_, '\n', end_ - scan_)) {
        const auto* q = static_cast<const unsigned char*>(lf);
        length = skipped_ + static_cast<std::uint64_t>(q - (base + begin_));
        // Null once the start of the line has been dropped. Otherwise it points into the buffer
        // and holds only until the next call, which may move or overwrite the bytes.
        data = skipped_ == 0 ? base + begin_ : nullptr;
        begin_ = scan_ = static_cast<std::size_t>(q - base) + 1;
        skipped_ = 0;
        ended = true;
        return 1;
      }
      scan_ = end_;
      if (end_ - begin_ > limit_) {  // too long to keep: only counted
        skipped_ += end_ - begin_;
        begin_ = scan_ = end_;
      }
      if (begin_ != 0) {
        // Moves the unfinished line to the front to make room; source and target may overlap,
        // hence memmove. All three offsets shift by the same amount.
        std::memmove(base, base + begin_, end_ - begin_);
        end_ -= begin_;
        scan_ -= begin_;
        begin_ = 0;
      }
      ssize_t n;
      do {
        n = ::read(fd_, base + end_, buffer_.size() - end_);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return -1;
      if (n == 0) {
        // Bytes after the last line feed are given once, with `ended` false. That empties the
        // buffer, so the next call comes here with nothing left and returns 0.
        if (end_ == begin_ && skipped_ == 0) return 0;
        length = skipped_ + (end_ - begin_);
        data = skipped_ == 0 ? base + begin_ : nullptr;
        begin_ = scan_ = end_;
        skipped_ = 0;
        ended = false;
        return 1;
      }
      end_ += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::size_t limit_;
  std::vector<unsigned char> buffer_;
  // begin_ <= scan_ <= end_: the start of the current line, the first byte not yet searched for a
  // line feed, and the end of the bytes read.
  std::size_t begin_ = 0, scan_ = 0, end_ = 0;
  std::uint64_t skipped_ = 0;
};

// Closes its descriptor on every return path. It is to be built in place and not copied, as a copy
// would close the same descriptor again.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The key of an input line (its bytes, the length after Tarn's line rules),
// or false for an empty or over-long line.
bool key_of(const unsigned char* data, std::uint64_t& length) {
  if (data == nullptr) return false;
  // The length is changed in place, so callers fingerprint the key without its carriage return. A
  // line of nothing but that byte drops to length 0 and is no key.
  if (length >= 1 && length <= kKeyBufferSize && data[length - 1] == '\r') --length;
  return length >= 1 && length <= kMaxKeyLength;
}

std::string shown(std::string_view text) {
  return text.size() <= 40 ? std::string(text) : std::string(text.substr(0, 40)) + "...";
}

// The first line of the input whose key has `fingerprint`.
std::uint64_t first_line_of(const std::string& path, std::uint64_t fingerprint) {
  // Opens the input anew, because the caller's descriptor is in the middle of its own pass. Lines
  // count from 1, so 0 means not found or not readable. It runs only to word an error.
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return 0;
  LineReader lines(in.fd, kKeyBufferSize);
  const unsigned char* data;
  std::uint64_t length, line = 0;
  bool ended;
  while (lines.next(data, length, ended) == 1 && ended) {
    ++line;
    if (key_of(data, length) &&
        key_fingerprint(data, static_cast<std::uint32_t>(length)) == fingerprint) {
      return line;
    }
  }
  return 0;
}

std::string hex(std::uint64_t v) {
  // Room for \"0x\", 16 hex digits and the terminating zero.
  char text[19];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

bool load_library_hash(std::string_view text, HashFunction& out, std::string& error) {
  const auto [given_name, rest] = split_name(text);
  const std::string form = "LIB:SYMBOL:32 or LIB:SYMBOL:64";
  // Split from the right, so that a path may contain colons: \"a:b.so:f:64\" is width 64, symbol
  // f, library a:b.so.
  const std::size_t last = rest.rfind(':');
  if (last == std::string_view::npos) {
    error = "--hash-lib: '" + std::string(text) + "' is not " + form;
    return false;
  }
  const std::string_view bits_text = rest.substr(last + 1);
  // With the only colon at the very start, last - 1 would wrap round to the largest size_t and the
  // search would find that same colon again.
  const std::size_t middle = last == 0 ? std::string_view::npos : rest.rfind(':', last - 1);
  if (middle == std::string_view::npos) {
    // One colon: LIB:SYMBOL without its width, or LIB:BITS without a symbol.
    if (bits_text == "32" || bits_text == "64") {
      error = "--hash-lib: '" + std::string(text) + "' names no symbol; give " + form;
    } else {
      error = "--hash-lib: '" + std::string(text) + "' says no width: " + std::string(text) +
              ":32 for uint32_t f(const void*, size_t), " + std::string(text) +
              ":64 for uint64_t f(const void*, size_t)";
    }
    return false;
  }
  const std::string library(rest.substr(0, middle));
  const std::string symbol(rest.substr(middle + 1, last - middle - 1));
  if (bits_text != "32" && bits_text != "64") {
    error = "--hash-lib: '" + std::string(text) + "': the width is 32 or 64, not '" +
            std::string(bits_text) + "'";
    return false;
  }
  if (library.empty() || symbol.empty()) {
    error = "--hash-lib: '" + std::string(text) + "' is not " + form;
    return false;
  }
  const unsigned bits = bits_text == "32" ? 32 : 64;
  const std::string name(given_name.empty() ? std::string_view(symbol) : given_name);
  if (!name_is_free("--hash-lib", name, error)) return false;
  if (lib_count == kOwnSlots) {
    error = "--hash-lib: at most " + std::to_string(kOwnSlots) + " functions";
    return false;
  }
  // A bare file name is the file in the working directory when there is
  // one, as a user who has just built it there expects; else the loader's
  // search by that name (a library installed on the system).
  std::string load = library;
  struct stat st;
  if (library.find('/') == std::string::npos && ::stat(library.c_str(), &st) == 0) {
    load = "./" + library;
  }
  // RTLD_NOW makes an unresolved symbol fail here, with a message, and not at the first hash.
  // RTLD_LOCAL keeps the library's symbols out of the lookup for libraries loaded later.
  void* handle = ::dlopen(load.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    std::string reason = why != nullptr ? why : "not loaded";
    // Keeps the error to one line.
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    error = "--hash-lib: cannot load '" + library + "': " + reason;
    return false;
  }
  ::dlerror();
  void* fn = ::dlsym(handle, symbol.c_str());
  if (fn == nullptr) {
    error = "--hash-lib: '" + library + "' has no symbol '" + symbol + "'";
    ::dlclose(handle);
    return false;
  }
  // The library stays loaded: the function is called until the process ends.
  const unsigned slot = lib_count++;
  // A slot is taken only after every check has passed, so a refused library uses up neither a slot
  // nor a name.
  lib_slots[slot] = fn;
  Own& own = owns.emplace_back(Own{name, HashOrigin{library, symbol, {}}, slot});
  out = function_of(own, bits, kForwarders.lib32[slot], kForwarders.lib64[slot]);
  return true;
}

bool declare_values_hash(std::string_view text, HashFunction& out, std::string& error) {
  auto [given_name, file] = split_name(text);
  unsigned bits = 32;
  // \"v.txt:64\" sets the width, and \"v.txt:16\" is refused. Any other ending, as in
  // \"dir:x/v.txt\", belongs to the file's name. The file is not opened here; pair_values does
  // that.
  if (const std::size_t colon = file.rfind(':'); colon != std::string_view::npos) {
    const std::string_view suffix = file.substr(colon + 1);
    if (suffix == "32" || suffix == "64") {
      bits = suffix == "32" ? 32 : 64;
      file = file.substr(0, colon);
    } else if (!suffix.empty() && std::all_of(suffix.begin(), suffix.end(), [](char c) {
                 return std::isdigit(static_cast<unsigned char>(c)) != 0;
               })) {
      error = "--hash-values: '" + std::string(text) + "': the width is 32 or 64, not '" +
              std::string(suffix) + "'";
      return false;
    }
  }
  if (file.empty()) {
    error = "--hash-values: '" + std::string(text) + "' names no file";
    return false;
  }
  std::string name(given_name);
  if (name.empty()) {
    // The default name is the file's, without directory and last extension: \"out/v.tar.txt\"
    // gives v.tar. A leading dot is no extension, so \".vals\" keeps its name whole.
    std::string_view base = file.substr(file.rfind('/') == std::string_view::npos ? 0 : file.rfind('/') + 1);
    if (const std::size_t dot = base.rfind('.'); dot != std::string_view::npos && dot != 0) {
      base = base.substr(0, dot);
    }
    name = base.empty() ? std::string(file) : std::string(base);
  }
  if (!name_is_free("--hash-values", name, error)) return false;
  if (values_count == kOwnSlots) {
    error = "--hash-values: at most " + std::to_string(kOwnSlots) + " files";
    return false;
  }
  const unsigned slot = values_count++;
  Own& own = owns.emplace_back(Own{name, HashOrigin{{}, {}, std::string(file)}, slot});
  out = function_of(own, bits, kForwarders.values32[slot], kForwarders.values64[slot]);
  return true;
}

bool pair_values(const HashFunction& function, const std::string& input_path, Part part,
                 std::string& error) {
  const Own* own = nullptr;
  for (const Own& o : owns) {
    // Copies of a HashFunction carry the same origin pointer, so this works for them too.
    if (&o.origin == function.origin) own = &o;
  }
  if (own == nullptr || own->origin.values.empty()) {
    error = "--hash-values: '" + std::string(function.name) + "' is not a values file";
    return false;
  }
  const std::string& file = own->origin.values;
  const std::string at = "--hash-values: " + file;
  Fd values{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (values.fd < 0) {
    error = "--hash-values: cannot open '" + file + "': " + std::strerror(errno);
    return false;
  }
  Fd input{::open(input_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (input.fd < 0) {
    error = "--hash-values: cannot open the input '" + input_path + "': " + std::strerror(errno);
    return false;
  }
  // Sized for one key a line (at most that many keys), found from the
  // values' lines, so that the table never grows.
  constexpr std::size_t kValueLine = 4096;  // longer is no value
  std::uint64_t value_lines = 0;
  {
    // Counts an unended last line as well, so a values file may lack its final line feed. The
    // reader leaves the descriptor at the end, hence the rewind before the second pass.
    LineReader count(values.fd, kValueLine);
    const unsigned char* data;
    std::uint64_t length;
    bool ended;
    int got;
    while ((got = count.next(data, length, ended)) == 1) ++value_lines;
    if (got < 0 || ::lseek(values.fd, 0, SEEK_SET) != 0) {
      error = at + ": read error: " + std::strerror(errno);
      return false;
    }
  }
  // A part holds about 1/N of the keys: they are counted first, in a pass
  // over the input, so that its table is sized for them and not the whole.
  std::uint64_t slots_for = value_lines;
  if (!part.whole()) {
    slots_for = 0;
    LineReader count(input.fd, kKeyBufferSize);
    const unsigned char* data;
    std::uint64_t length;
    bool ended;
    int got;
    while ((got = count.next(data, length, ended)) == 1 && ended) {
      if (key_of(data, length) &&
          part.holds(key_fingerprint(data, static_cast<std::uint32_t>(length)))) {
        ++slots_for;
      }
    }
    if (got < 0 || ::lseek(input.fd, 0, SEEK_SET) != 0) {
      error = "--hash-values: reading the input: " + std::string(std::strerror(errno));
      return false;
    }
  }
  ValuesTable& table = values_slots[own->slot];
  // Starts from empty entries, so pairing another part replaces the one before it.
  table.size_for(slots_for);

  // The keys go into the table a few lines after they are read, their
  // slots fetched meanwhile: the table is far larger than the caches, and
  // its probes were most of the pass.
  struct Pending {
    std::uint64_t fingerprint, value, line;
  };
  constexpr unsigned kAhead = 16;
  // A ring of the keys whose slots are being fetched: `head` is the oldest, `pending` the number
  // held.
  std::array<Pending, kAhead> ahead;
  unsigned head = 0, pending = 0;
  auto settle = [&](const Pending& p) {
    ValuesTable::Entry& e = table.slot(p.fingerprint);
    // A key seen before with the same value is accepted and takes no second entry; only a
    // differing value is an error.
    if (e.fingerprint == 0) {
      e = {p.fingerprint, p.value};
    } else if (e.value != p.value) {
      error = at + " lines " + std::to_string(first_line_of(input_path, p.fingerprint)) +
              " and " + std::to_string(p.line) + ": one key given two values (" + hex(e.value) +
              " and " + hex(p.value) + ")";
      return false;
    }
    return true;
  };

  LineReader keys(input.fd, kKeyBufferSize);
  LineReader lines(values.fd, kValueLine);
  std::uint64_t line = 0;
  for (;;) {
    const unsigned char* key;
    std::uint64_t key_length;
    bool key_ended;
    const int got = keys.next(key, key_length, key_ended);
    if (got < 0) {
      error = "--hash-values: reading the input: " + std::string(std::strerror(errno));
      return false;
    }
    if (got == 0 || !key_ended) break;  // bytes after the last line feed are no line
    ++line;
    // Extra input lines have no value to read and add no key, which keeps the table within the
    // size it was given.
    if (line > value_lines) continue;  // counted for the message below
    const unsigned char* text;
    std::uint64_t text_length;
    bool text_ended;
    // One line of values is read for each input line, before the test for a key, because lines
    // that hold no key also have a line in the values file. Skipping it would shift every later
    // value.
    if (lines.next(text, text_length, text_ended) != 1) {
      error = at + ": read error: " + std::strerror(errno);
      return false;
    }
    if (!key_of(key, key_length)) continue;
    const auto where = at + " line " + std::to_string(line) + ": ";
    if (text == nullptr) {
      error = where + "a line of " + std::to_string(text_length) + " bytes is no value";
      return false;
    }
    std::string_view v(reinterpret_cast<const char*>(text), text_length);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    if (v.empty()) {
      error = where + "no value for the key of the input's line " + std::to_string(line);
      return false;
    }
    // from_chars takes no 0x prefix, so it is cut off first. \"0x\" alone is too short to count as
    // hex; read as decimal it stops at the x and is refused.
    const bool is_hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
    const std::string_view digits = is_hex ? v.substr(2) : v;
    std::uint64_t value = 0;
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, is_hex ? 16 : 10);
    // All digits must be used: \"12ab\" stops at the a and is refused. Too large a number does use
    // them all, so it passes here and gets its own message next.
    if (end != digits.data() + digits.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      error = where + "'" + shown(v) + "' is not a value in hex (0x...) or decimal";
      return false;
    }
    if (ec == std::errc::result_out_of_range) {
      error = where + "'" + shown(v) + "' is wider than 64 bits";
      return false;
    }
    if (function.bits == 32 && value > 0xFFFFFFFFu) {
      error = where + "'" + shown(v) + "' is wider than 32 bits (" + file +
              ":64 takes 64-bit values)";
      return false;
    }
    const std::uint64_t fingerprint = key_fingerprint(key, static_cast<std::uint32_t>(key_length));
    // Comes after the checks on the value, so a malformed line is reported whichever part is being
    // paired.
    if (!part.holds(fingerprint)) continue;
    // The same index at which slot starts its probe; the 1 asks for the line in order to write it.
    __builtin_prefetch(&table.entries[fingerprint >> table.shift], 1);
    if (pending == kAhead) {
      // When the ring is full, the oldest key goes into the table and the new one takes its place:
      // key 17 settles key 1. `head` then moves on to the next oldest.
      if (!settle(ahead[head])) return false;
      ahead[head] = {fingerprint, value, line};
      head = (head + 1) % kAhead;
    } else {
      ahead[(head + pending++) % kAhead] = {fingerprint, value, line};
    }
  }
  // The rest are settled oldest first, which keeps the order of the input, so a conflict names the
  // later line second.
  for (; pending > 0; --pending, head = (head + 1) % kAhead) {
    if (!settle(ahead[head])) return false;
  }
  // Catches a difference either way: a longer input was counted to its end above, and a shorter
  // one leaves `line` below the number of values.
  if (line != value_lines) {
    error = at + " has " + std::to_string(value_lines) + (value_lines == 1 ? " line" : " lines") +
            ", the input " + std::to_string(line) +
            " (one value a line, line i that of the input's line i)";
    return false;
  }
  return true;
}

bool values_missed(std::string_view& name) {
  for (const Own& o : owns) {
    // Gives the first such function in the order declared. It can only speak for lookups already
    // made, so it is to be asked after the hashing.
    if (!o.origin.values.empty() && values_slots[o.slot].missed.load(std::memory_order_relaxed)) {
      name = o.name;
      return true;
    }
  }
  return false;
}

// The view stays valid as more names are added, since a deque does not move its elements when it
// grows at the end.
std::string_view keep_name(std::string name) { return kept_names.emplace_back(std::move(name)); }

}  // namespace tarn::compare
