// The archive's byte layout and its reader's refusals: frame sizes, every
// single-byte change, truncation, dropped, repeated and swapped frames,
// trailing bytes, the password rule.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "secure_export/archive_format.h"
#include "disk_limits.h"
#include "support/temp_folder.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::FileSizeLimit;
using testing::SmallFileSystem;
using testing::TempFolder;

constexpr KdfCost kCheap{8, 1};
const std::string kPassword = "correct horse battery";

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

Status write_plain(const fs::path& destination, const std::string& plain, std::string_view password = kPassword,
                   KdfCost cost = kCheap) {
  return write_archive_file(
      destination, password, [&](ArchiveWriter& w) { return w.write(plain.data(), plain.size()); }, cost);
}

// The whole plaintext of an archive file, or the reader's sentence.
Result<std::string> decrypt(const fs::path& archive, std::string_view password = kPassword, KdfCost cost = kCheap) {
  auto input = InputFile::open(archive);
  if (!input) return input.error();
  auto header = read_archive_header(*input);
  if (!header) return header.error();
  auto cipher = derive_archive_key(password, header->data() + 8, ArchiveCipher::Direction::Decrypt, cost);
  if (!cipher) return cipher.error();
  ArchiveReader reader(*header, std::move(*cipher), *input);
  std::string out;
  char piece[70000];
  while (true) {
    auto got = reader.read(piece, sizeof piece);
    if (!got) return got.error();
    if (*got == 0) return out;
    out.append(piece, *got);
  }
}

std::uint32_t length_at(const std::string& bytes, std::size_t offset) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Offsets of every frame (end frame included) in an archive's bytes.
std::vector<std::size_t> frame_offsets(const std::string& bytes) {
  std::vector<std::size_t> offsets;
  std::size_t at = kArchiveHeaderBytes;
  while (at < bytes.size()) {
    offsets.push_back(at);
    at += 4 + length_at(bytes, at) + kArchiveTagBytes;
  }
  return offsets;
}

TEST(ArchiveFormat, TwoFullFramesAndTheEndFrame) {
  TempFolder dir;
  const fs::path file = dir.path() / "a.tarnenc";
  const std::string plain = pattern(131072);
  ASSERT_TRUE(write_plain(file, plain));
  const std::string bytes = read_bytes(file);
  ASSERT_EQ(bytes.size(), 131164u);
  EXPECT_EQ(bytes.substr(0, 8), "TARNENC1");
  EXPECT_EQ(frame_offsets(bytes), (std::vector<std::size_t>{32, 32 + 65556, 32 + 2 * 65556}));
  EXPECT_EQ(length_at(bytes, 32), 65536u);
  EXPECT_EQ(length_at(bytes, 32 + 65556), 65536u);
  EXPECT_EQ(length_at(bytes, 32 + 2 * 65556), 0u);
  auto back = decrypt(file);
  ASSERT_TRUE(back) << back.message();
  EXPECT_EQ(*back, plain);
  // Nothing else is left in the folder: the temporary was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ArchiveFormat, WritesInAnyPiecesGiveTheSameFrames) {
  TempFolder dir;
  const std::string plain = pattern(200000);
  ASSERT_TRUE(write_archive_file(
      dir.path() / "b.tarnenc", kPassword,
      [&](ArchiveWriter& w) -> Status {
        std::size_t at = 0, step = 1;
        while (at < plain.size()) {
          std::size_t take = std::min(step, plain.size() - at);
          if (auto r = w.write(plain.data() + at, take); !r) return r;
          if (auto r = w.write(plain.data(), 0); !r) return r;  // an empty write does nothing
          at += take;
          step = step * 3 + 1;
        }
        return {};
      },
      kCheap));
  const std::string bytes = read_bytes(dir.path() / "b.tarnenc");
  auto offsets = frame_offsets(bytes);
  ASSERT_EQ(offsets.size(), 5u);  // 3 full frames, 3,392 bytes, the end frame
  EXPECT_EQ(length_at(bytes, offsets[3]), 200000u - 3 * 65536u);
  EXPECT_EQ(*decrypt(dir.path() / "b.tarnenc"), plain);
}

TEST(ArchiveFormat, EmptyPlaintextIsOnlyTheEndFrame) {
  TempFolder dir;
  ASSERT_TRUE(write_plain(dir.path() / "e.tarnenc", ""));
  EXPECT_EQ(read_bytes(dir.path() / "e.tarnenc").size(), 32u + 20u);
  EXPECT_EQ(*decrypt(dir.path() / "e.tarnenc"), "");
}

TEST(ArchiveFormat, EverySingleByteChangeIsRefused) {
  TempFolder dir;
  const fs::path file = dir.path() / "t.tarnenc";
  ASSERT_TRUE(write_plain(file, pattern(2 * 65536 + 100)));
  const std::string original = read_bytes(file);
  const auto offsets = frame_offsets(original);
  ASSERT_EQ(offsets.size(), 4u);

  // Positions: the whole header, the whole second frame, the last data frame
  // and the end frame; a sample across the first frame.
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < 32; ++i) positions.push_back(i);
  for (std::size_t i = offsets[0]; i < offsets[1]; i += 97) positions.push_back(i);
  for (std::size_t i = offsets[1]; i < original.size(); ++i) positions.push_back(i);

  std::fstream patch(file, std::ios::in | std::ios::out | std::ios::binary);
  for (std::size_t pos : positions) {
    std::string changed = original;
    changed[pos] = static_cast<char>(changed[pos] ^ 0x01);
    // What the reader must say: the header's magic names another format; a
    // length field above 64 KiB is an invalid frame; one that reaches past
    // the end of the file is a truncation; anything else fails the tag.
    std::string expected = kArchiveDamagedSentence;
    if (pos < 8) {
      expected = "This is not a supported encrypted Tarn archive.";
    } else {
      for (std::size_t f : offsets) {
        if (pos >= f && pos < f + 4) {
          const std::uint32_t length = length_at(changed, f);
          if (length > 65536)
            expected = kArchiveInvalidFrameSentence;
          else if (f + 4 + length + 16 > changed.size())
            expected = kArchiveTruncatedSentence;
        }
      }
    }
    patch.seekp(static_cast<std::streamoff>(pos));
    patch.put(changed[pos]);
    patch.flush();
    auto result = decrypt(file);
    ASSERT_FALSE(result) << "byte " << pos << " was changed and still read";
    ASSERT_EQ(result.message(), expected) << "byte " << pos;
    patch.seekp(static_cast<std::streamoff>(pos));
    patch.put(original[pos]);
    patch.flush();
  }
  EXPECT_TRUE(decrypt(file));
}

TEST(ArchiveFormat, CutsDropsRepeatsSwapsAndTrailingBytes) {
  TempFolder dir;
  const fs::path file = dir.path() / "t.tarnenc";
  ASSERT_TRUE(write_plain(file, pattern(3 * 65536 + 10)));
  const std::string bytes = read_bytes(file);
  const auto f = frame_offsets(bytes);  // 4 data frames and the end frame
  ASSERT_EQ(f.size(), 5u);
  auto frame = [&](std::size_t i) { return bytes.substr(f[i], (i + 1 < f.size() ? f[i + 1] : bytes.size()) - f[i]); };
  const std::string header = bytes.substr(0, 32);

  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"cut at the first frame boundary", bytes.substr(0, f[1]), kArchiveTruncatedSentence},
      {"cut before the end frame", bytes.substr(0, f[4]), kArchiveTruncatedSentence},
      {"cut inside the end frame", bytes.substr(0, bytes.size() - 1), kArchiveTruncatedSentence},
      {"cut inside a length field", bytes.substr(0, f[2] + 2), kArchiveTruncatedSentence},
      {"cut right after the header", header, kArchiveTruncatedSentence},
      {"second frame dropped", header + frame(0) + frame(2) + frame(3) + frame(4), kArchiveDamagedSentence},
      {"first frame repeated", header + frame(0) + frame(0) + frame(1) + frame(2) + frame(3) + frame(4),
       kArchiveDamagedSentence},
      {"frames swapped", header + frame(1) + frame(0) + frame(2) + frame(3) + frame(4), kArchiveDamagedSentence},
      {"end frame moved forward", header + frame(0) + frame(4), kArchiveDamagedSentence},
      {"one byte appended", bytes + "x", kArchiveTrailingSentence},
      {"a zero byte appended", bytes + std::string(1, '\0'), kArchiveTrailingSentence},
      {"a second end frame appended", bytes + frame(4), kArchiveTrailingSentence},
  };
  for (const Case& c : cases) {
    write_bytes(file, c.bytes);
    auto result = decrypt(file);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.message(), c.expected) << c.name;
  }
}

// The reader reads frames ahead of its caller and opens them on several
// lanes at once: a failure still arrives at its place, after exactly the
// bytes of the good frames before it, even when a later failure was read or
// opened first.
TEST(ArchiveFormat, FailuresArriveAfterEveryGoodFrameBeforeThem) {
  TempFolder dir;
  const std::string plain = pattern(40 * 65536 + 100);
  struct Case {
    std::vector<std::size_t> damaged;  // frames with one changed byte
    std::size_t good_frames;           // frames read before the failure
    const char* sentence;
  };
  // Frame 3 is read on the caller's thread; 20, 21 and 22 further on, on
  // consecutive lanes; the cut after frame 30 stands behind all of them.
  const std::vector<Case> cases = {
      {{3}, 3, kArchiveDamagedSentence},    {{20}, 20, kArchiveDamagedSentence},
      {{21}, 21, kArchiveDamagedSentence},  {{22}, 22, kArchiveDamagedSentence},
      {{22, 20}, 20, kArchiveDamagedSentence}, {{}, 30, kArchiveTruncatedSentence},
  };
  // Read a little at a time, and in views over many frames at once.
  for (bool gathered : {false, true})
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(gathered ? "views" : "pieces");
    const Case& c = cases[i];
    const fs::path file = dir.path() / ("long-" + std::to_string(i) + ".tarnenc");
    ASSERT_TRUE(write_plain(file, plain));
    std::string bytes = read_bytes(file);
    const auto offsets = frame_offsets(bytes);
    ASSERT_EQ(offsets.size(), 42u);
    for (std::size_t damaged : c.damaged) bytes[offsets[damaged] + 10] ^= 0x01;
    write_bytes(file, bytes.substr(0, offsets[30] + 100));

    auto input = InputFile::open(file);
    ASSERT_TRUE(input);
    auto header = read_archive_header(*input);
    ASSERT_TRUE(header);
    auto cipher = derive_archive_key(kPassword, header->data() + 8, ArchiveCipher::Direction::Decrypt, kCheap);
    ASSERT_TRUE(cipher);
    ArchiveReader reader(*header, std::move(*cipher), *input);
    std::string out;
    char piece[1000];
    std::vector<std::span<const std::uint8_t>> views;
    Status failure;
    while (true) {
      auto got = gathered ? reader.read_views(300000, views) : reader.read(piece, sizeof piece);
      if (!got) {
        failure = got.error();
        break;
      }
      ASSERT_NE(*got, 0u);
      if (!gathered) out.append(piece, *got);
      for (std::size_t v = 0; gathered && v < views.size(); ++v)
        out.append(reinterpret_cast<const char*>(views[v].data()), views[v].size());
    }
    EXPECT_EQ(failure.message(), c.sentence) << i;
    EXPECT_EQ(out, plain.substr(0, c.good_frames * 65536)) << i;
    // The failure stays.
    EXPECT_EQ(reader.read(piece, sizeof piece).message(), c.sentence) << i;
  }
}

// A reader or writer dropped half-way stops its threads and leaves.
TEST(ArchiveFormat, AbandonedReaderAndWriterStop) {
  TempFolder dir;
  const fs::path file = dir.path() / "many.tarnenc";
  const std::string plain = pattern(64 * 65536);
  ASSERT_TRUE(write_plain(file, plain));
  auto input = InputFile::open(file);
  auto header = read_archive_header(*input);
  auto cipher = derive_archive_key(kPassword, header->data() + 8, ArchiveCipher::Direction::Decrypt, kCheap);
  ASSERT_TRUE(cipher);
  {
    ArchiveReader reader(*header, std::move(*cipher), *input);
    char piece[10];
    ASSERT_TRUE(reader.read(piece, sizeof piece));
  }
  const Status abandoned = write_archive_file(
      dir.path() / "abandoned.tarnenc", kPassword,
      [&](ArchiveWriter& w) -> Status {
        if (auto r = w.write(plain.data(), plain.size()); !r) return r;
        return error("stopped by the feed");
      },
      kCheap);
  EXPECT_EQ(abandoned.message(), "stopped by the feed");
  EXPECT_FALSE(fs::exists(dir.path() / "abandoned.tarnenc"));
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Once writing the file has failed, every later write and the finish are
// refused with that failure, as a tar writer that still writes its end
// marker meets them; nothing is written into a released frame buffer.
TEST(ArchiveFormat, WritesAfterTheFileFailedAreRefused) {
  TempFolder dir;
  const fs::path destination = dir.path() / "limited.tarnenc";
  const std::string plain = pattern(4 * 65536);
  std::vector<std::string> later;
  Status written = [&] {
    FileSizeLimit limit(100000);
    return write_archive_file(
        destination, kPassword,
        [&](ArchiveWriter& w) -> Status {
          Status first;
          // Writes until the failure of the file shows, and then some more.
          for (int i = 0; i < 1000 && first; ++i) first = w.write(plain.data(), plain.size());
          for (int i = 0; i < 3; ++i) later.push_back(w.write(plain.data(), 1024).message());
          later.push_back(w.finish().message());
          return first;
        },
        kCheap);
  }();
  ASSERT_FALSE(written);
  const std::string expected = "Could not save " + destination.string() + ": File too large";
  EXPECT_EQ(written.message(), expected);
  EXPECT_EQ(later, std::vector<std::string>(4, "File too large"));
  EXPECT_TRUE(fs::is_empty(dir.path())) << names_in(dir.path()).front();
}

// A full file system: the answer names the destination and the system's
// reason, and the temporary file is gone.
TEST(ArchiveFormat, FullFileSystemLeavesNothing) {
  SmallFileSystem small("256k");
  if (small.refusal()) GTEST_SKIP() << *small.refusal();
  const fs::path destination = small.path() / "full.tarnenc";
  auto written = write_plain(destination, pattern(1024 * 1024));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.message(), "Could not save " + destination.string() + ": No space left on device");
  EXPECT_TRUE(fs::is_empty(small.path()));
  // The room is there again for an archive that fits.
  EXPECT_TRUE(write_plain(destination, pattern(1000)));
}

constexpr ArchiveFileKind kFileKinds[] = {ArchiveFileKind::UnnamedWhereSupported, ArchiveFileKind::NamedTemporary};

std::string kind_name(ArchiveFileKind kind) {
  return kind == ArchiveFileKind::NamedTemporary ? "named temporary" : "unnamed file";
}

// Writes an archive of three frames, answers `fed_some`, waits for `go_on`
// and writes three more.
Status write_held(const fs::path& destination, ArchiveFileKind kind, const std::function<void()>& fed_some,
                  const std::function<void()>& go_on) {
  return write_archive_file(
      destination, kPassword,
      [&](ArchiveWriter& w) -> Status {
        const std::string plain = pattern(3 * 65536);
        if (auto r = w.write(plain.data(), plain.size()); !r) return r;
        fed_some();
        go_on();
        return w.write(plain.data(), plain.size());
      },
      kCheap, kind);
}

// Both ways of making the file give the same archive under the
// destination's name, a new one and one that replaces a file, and leave
// nothing else in the folder.
TEST(ArchiveFormat, BothFileKindsGiveTheArchiveUnderItsName) {
  for (ArchiveFileKind kind : kFileKinds) {
    TempFolder dir;
    const fs::path destination = dir.path() / "run.tarnenc";
    const std::string plain = pattern(200000);
    ASSERT_TRUE(write_archive_file(
        destination, kPassword, [&](ArchiveWriter& w) { return w.write(plain.data(), plain.size()); }, kCheap, kind))
        << kind_name(kind);
    auto read_back = decrypt(destination);
    ASSERT_TRUE(read_back) << kind_name(kind) << ": " << read_back.message();
    EXPECT_EQ(*read_back, plain) << kind_name(kind);
    const std::string other = pattern(1000);
    ASSERT_TRUE(write_archive_file(
        destination, kPassword, [&](ArchiveWriter& w) { return w.write(other.data(), other.size()); }, kCheap, kind))
        << kind_name(kind);
    read_back = decrypt(destination);
    ASSERT_TRUE(read_back) << kind_name(kind) << ": " << read_back.message();
    EXPECT_EQ(*read_back, other) << kind_name(kind);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"run.tarnenc"}) << kind_name(kind);
  }
}

// A program killed outright (SIGKILL) in the middle of an export leaves
// nothing in the destination's folder where its file system has unnamed
// files (here, the test's temporary folder).
TEST(ArchiveFormat, AKilledExportLeavesNothing) {
  TempFolder dir;
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(ready[0]);
    (void)write_held(
        dir.path() / "killed.tarnenc", ArchiveFileKind::UnnamedWhereSupported,
        [&] { (void)!::write(ready[1], "x", 1); },
        [] {
          for (;;) ::pause();
        });
    ::_exit(0);
  }
  ::close(ready[1]);
  char got = 0;
  const bool held = ::read(ready[0], &got, 1) == 1;
  ::close(ready[0]);
  ::kill(writer, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(held) << "the export ended before it was held";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

// A program that ends while an export is under way deletes the temporary
// file; the export then fails when it would give the file its name. An
// unnamed file has nothing to delete, and is not named either.
TEST(ArchiveFormat, UnfinishedArchivesAreRemovedWhenTheProgramEnds) {
  for (ArchiveFileKind kind : kFileKinds) {
    TempFolder dir;
    const fs::path destination = dir.path() / "unfinished.tarnenc";
    std::promise<void> fed_some;
    std::promise<void> go_on;
    auto go = go_on.get_future();
    auto outcome = std::async(std::launch::async, [&] {
      return write_held(
          destination, kind, [&] { fed_some.set_value(); }, [&] { go.wait(); });
    });
    fed_some.get_future().wait();
    const auto during = names_in(dir.path());
    if (kind == ArchiveFileKind::NamedTemporary) {
      ASSERT_EQ(during.size(), 1u);
      EXPECT_EQ(during[0].rfind(kExportTemporaryPrefix, 0), 0u) << during[0];
    } else {
      EXPECT_EQ(during, std::vector<std::string>{});
    }
    remove_unfinished_archives();
    EXPECT_TRUE(fs::is_empty(dir.path())) << kind_name(kind);
    go_on.set_value();
    const Status written = outcome.get();
    ASSERT_FALSE(written) << kind_name(kind);
    EXPECT_EQ(written.message(), "Could not save " + destination.string() + ": No such file or directory");
    EXPECT_TRUE(fs::is_empty(dir.path())) << kind_name(kind);

    // A finished archive is no longer the program's to delete.
    ASSERT_TRUE(write_archive_file(
        destination, kPassword, [&](ArchiveWriter& w) { return w.write("x", 1); }, kCheap, kind));
    remove_unfinished_archives();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"unfinished.tarnenc"}) << kind_name(kind);
  }
}

TEST(ArchiveFormat, WrongPasswordFailsAtTheFirstFrame) {
  TempFolder dir;
  ASSERT_TRUE(write_plain(dir.path() / "p.tarnenc", pattern(1000)));
  auto result = decrypt(dir.path() / "p.tarnenc", "another password!");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.message(), kArchiveDamagedSentence);
}

TEST(ArchiveFormat, PasswordRule) {
  struct Case {
    std::string password;
    bool accepted;
  };
  const std::string two_byte = "\xc3\xa9";  // é
  std::string twelve_two_byte;
  for (int i = 0; i < 12; ++i) twelve_two_byte += two_byte;
  std::string eleven_two_byte = twelve_two_byte.substr(2);
  const Case cases[] = {
      {"12345678901", false},          {"123456789012", true},
      {twelve_two_byte, true},         {eleven_two_byte, false},
      {std::string(1024, 'a'), true},  {std::string(1025, 'a'), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(password_meets_rule(c.password), c.accepted) << c.password.size();

  // A refused password writes nothing: no frame, no temporary file.
  TempFolder dir;
  auto written = write_plain(dir.path() / "x.tarnenc", "data", "short");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.message(), kPasswordRuleSentence);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ArchiveFormat, TwoArchivesOfTheSameDataDifferCompletely) {
  TempFolder dir;
  const std::string plain = pattern(5000);
  ASSERT_TRUE(write_plain(dir.path() / "1.tarnenc", plain));
  ASSERT_TRUE(write_plain(dir.path() / "2.tarnenc", plain));
  const std::string a = read_bytes(dir.path() / "1.tarnenc");
  const std::string b = read_bytes(dir.path() / "2.tarnenc");
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(a.substr(8, 16), b.substr(8, 16));   // salt
  EXPECT_NE(a.substr(24, 8), b.substr(24, 8));   // nonce prefix
  EXPECT_NE(a.substr(36, 5000), b.substr(36, 5000));  // ciphertext
}

TEST(ArchiveFormat, NoDestinationFolder) {
  auto written = write_plain("a.tarnenc", "data");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.message(), kNoDestinationFolderSentence);
}

// A password's text is overwritten in its whole buffer: also what a move
// or a shorter assignment left behind the current end.
TEST(ArchiveFormat, WipedTextLeavesNoByteOfThePassword) {
  std::string long_text = "a password long enough to live on the heap";
  std::string moved_from = "short secret";  // kept inside the string itself
  std::string taken = std::move(moved_from);
  std::string shortened = "another long password on the heap";
  shortened.resize(3);
  for (std::string* text : {&long_text, &moved_from, &shortened}) {
    const char* buffer = text->data();
    const std::size_t capacity = text->capacity();
    wipe_text(*text);
    EXPECT_TRUE(text->empty());
    ASSERT_EQ(text->data(), buffer);  // the same buffer, still owned: safe to read
    EXPECT_EQ(std::string(buffer, capacity), std::string(capacity, '\0'));
  }
  EXPECT_EQ(taken, "short secret");
}

TEST(ArchiveFormat, RandomHexNames) {
  auto a = random_hex_name();
  auto b = random_hex_name();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 24u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace tarn
