// Exporting a run folder to an encrypted archive and restoring it: the round
// trip, legacy runs, destinations, what cannot be exported, hostile archives
// and an independent reader of the format.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>

#include <openssl/evp.h>

#include "secure_export/archive_format.h"
#include "secure_export/run_archive.h"
#include "platform/locks.h"
#include "disk_limits.h"
#include "support/fake_shell.h"
#include "support/temp_folder.h"
#include "tar_fixture.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::FakeShell;
using testing::FileSizeLimit;
using testing::SmallFileSystem;
using testing::make_tar;
using testing::TarEntry;
using testing::TempFolder;

// At 22 characters this clears the import's password-length check, which ImportRefusals shows
// turning away a 5-character one.
const std::string kPassword = "a long enough password";

// A file that cannot be opened yields an empty string rather than an error, because the stream
// gives no characters.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parent folders are made first, so one call can write a nested path such as
// multisequential/bw/...; trunc makes an existing file exactly these bytes.
void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every file below a folder with its bytes, by relative name.
std::map<std::string, std::string> tree(const fs::path& folder) {
  // Keys are relative names with '/' separators, so two trees compare regardless of iteration
  // order. Folders, links and other non-regular entries are left out, so an empty folder does not
  // count.
  std::map<std::string, std::string> files;
  for (auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) files[fs::relative(e.path(), folder).generic_string()] = read_bytes(e.path());
  return files;
}

// Lowercase hex, to match the independent reader's listing: each digest byte gives two characters,
// high nibble first, so 0xa7 becomes "a7".
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// A fixed record that the round trip compares against a fresh call, so every field set here must
// come back unchanged after export and import.
Manifest completed_record() {
  Manifest m;
  m.mode = RunMode::Full;
  m.tier = RunTier::Lite;
  m.completed = true;
  m.finished_at = 1741338400;
  m.status = RunStatus::Completed;
  m.started_at = 1741338300;
  m.live_plot = true;
  m.platform = kPlatformName;
  Figures f;
  f.has_data = true;
  f.peak_bandwidth_gbs = 41.5;
  f.unloaded_latency_ns = 88.25;
  f.ratio_count = 51;
  m.figures = f;
  m.data_stamp = 1234567890123ull;
  return m;
}

// Each test owns a root folder and a fake shell. Answers queued on the shell play the user's
// choice in the file dialog, and the context hands both to the archive code as its workspace.
struct Workspace {
  TempFolder root{"tarn-archive"};
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();

  ArchiveContext context() const { return ArchiveContext{shell, root.path(), nullptr}; }

  // Passing nullopt for the record leaves a run with data files only, like a legacy one. The files
  // cover a 70 000-byte file, a 256-byte file holding every byte value 0..255, and an empty file,
  // so size, binary content and zero length all cross the round trip.
  fs::path make_run(const std::string& name, const std::optional<Manifest>& record = completed_record()) {
    fs::path run = root / name;
    fs::create_directories(run);
    if (record) {
      EXPECT_TRUE(write_run_record(run, *record));
    }
    write_bytes(run / "multisequential/plotter.txt", "Memory type: DDR5\n");
    write_bytes(run / "multisequential/bw/bw_100_0.txt", std::string(70000, 'b'));
    write_bytes(run / "multisequential/lat/lat_100_0.txt", "latency 88.25 ns\n");
    write_bytes(run / "multisequential/processed/memory_curves.csv", "ratio,pause\n100,0\n");
    std::string binary;
    for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
    write_bytes(run / "results/capture.png", binary);
    write_bytes(run / "empty.txt", "");
    return run;
  }

  Result<std::optional<std::string>> export_to(const fs::path& run, const std::optional<fs::path>& destination) {
    // The answer is queued before the export opens its dialog; nullopt plays a cancelled dialog.
    shell->queue_dialog_answer(destination ? std::optional<std::string>(destination->string()) : std::nullopt);
    return export_encrypted_run(context(), run.string(), kPassword);
  }

  Result<std::optional<std::string>> import_from(const fs::path& archive, const std::string& password = kPassword) {
    // Only the file choice goes through the dialog; the password is passed straight in, so tests
    // can try wrong or short ones.
    shell->queue_dialog_answer(archive.string());
    return import_encrypted_run(context(), password);
  }

  // Names directly in the root, sorted, without the workspace's lock file.
  std::vector<std::string> root_names() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(root.path()))
      if (e.path().filename() != kWorkspaceLockFile) names.push_back(e.path().filename().string());
    // Sorted so tests can compare against a fixed vector whatever order the directory lists in.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(RunArchive, RoundTripGivesAByteIdenticalRun) {
  Workspace ws;
  fs::path run = ws.make_run("measuring_gui_full_2025-03-07T09-05-00");
  TempFolder outside;
  // The destination lies outside the workspace, in a folder that starts empty.
  auto exported = ws.export_to(run, outside / "run.tarnenc");
  ASSERT_TRUE(exported) << exported.message();
  ASSERT_TRUE(exported->has_value());
  EXPECT_EQ(**exported, (outside / "run.tarnenc").string());
  EXPECT_TRUE(fs::is_regular_file(outside / "run.tarnenc"));
  // Exactly one entry, the archive itself, so no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);

  auto imported = ws.import_from(outside / "run.tarnenc");
  ASSERT_TRUE(imported) << imported.message();
  ASSERT_TRUE(imported->has_value());
  fs::path restored(**imported);
  EXPECT_EQ(restored.parent_path(), ws.root.path());
  // The restored folder keeps the run's name and adds an underscore and 24 lowercase hex
  // characters; the second import's comparison below relies on that length.
  EXPECT_TRUE(std::regex_match(restored.filename().string(),
                               std::regex("measuring_gui_full_2025-03-07T09-05-00_[0-9a-f]{24}")))
      << restored;
  // Byte-for-byte equality over every regular file, the run record included.
  EXPECT_EQ(tree(restored), tree(run));
  auto record = read_run_record(restored);
  ASSERT_TRUE(record) << record.message();
  EXPECT_EQ(*record, completed_record());

  // A second import of the same archive makes a second folder.
  auto again = ws.import_from(outside / "run.tarnenc");
  ASSERT_TRUE(again && again->has_value());
  EXPECT_NE(**again, **imported);
  // Cutting the 24-character suffix from both paths shows that the two copies differ only there.
  EXPECT_EQ((*again)->substr(0, (*again)->size() - 24), (*imported)->substr(0, (*imported)->size() - 24));
  EXPECT_EQ(ws.root_names().size(), 3u);  // the run and two restored copies, no temporary folder
}

TEST(RunArchive, DestinationInTheWorkspaceRootIsAccepted) {
  Workspace ws;
  fs::path run = ws.make_run("measuring_gui_quick_2025-03-07T09-05-00");
  // The root itself is not part of any run, so a destination directly in it is accepted.
  auto exported = ws.export_to(run, ws.root / "quick.tarnenc");
  ASSERT_TRUE(exported) << exported.message();
  EXPECT_TRUE(fs::is_regular_file(ws.root / "quick.tarnenc"));
}

TEST(RunArchive, DestinationInsideTheRunIsRefused) {
  Workspace ws;
  fs::path run = ws.make_run("measuring_gui_full_2025-03-07T09-05-00");
  // Both a direct and a nested path inside the run are refused, and the refusal comes before any
  // file is created there.
  for (const fs::path& destination : {run / "a.tarnenc", run / "multisequential/processed/a.tarnenc"}) {
    auto exported = ws.export_to(run, destination);
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.message(), "Save the encrypted archive outside the run's data folder.");
    EXPECT_FALSE(fs::exists(destination));
  }
}

TEST(RunArchive, CancelledDialogAnswersNull) {
  Workspace ws;
  fs::path run = ws.make_run("measuring_gui_full_2025-03-07T09-05-00");
  auto exported = ws.export_to(run, std::nullopt);
  ASSERT_TRUE(exported);
  EXPECT_FALSE(exported->has_value());
  auto imported = import_encrypted_run(ws.context(), kPassword);  // no answer queued: cancelled
  ASSERT_TRUE(imported);
  EXPECT_FALSE(imported->has_value());
  // Neither cancelled dialog leaves a new entry in the root.
  EXPECT_EQ(ws.root_names(), std::vector<std::string>{run.filename().string()});
}

TEST(RunArchive, LegacyRunGetsARecordBeforeTheDialog) {
  Workspace ws;
  // Without a record, the export builds one from the folder name: the assertions show the mode
  // taken from the name's mode word and finished_at from its trailing number, with the other
  // fields left unset. The record is written even though the dialog is then cancelled.
  fs::path run = ws.make_run("measuring_gui_quick_1741338300", std::nullopt);
  auto exported = ws.export_to(run, std::nullopt);  // the user cancels
  ASSERT_TRUE(exported);
  auto record = read_run_record(run);
  ASSERT_TRUE(record) << record.message();
  EXPECT_EQ(record->mode, RunMode::Quick);
  EXPECT_EQ(record->status, RunStatus::Legacy);
  EXPECT_EQ(record->gui_version, "unknown (legacy run)");
  EXPECT_EQ(record->finished_at, 1741338300);
  EXPECT_FALSE(record->tier);
  EXPECT_FALSE(record->completed);
  EXPECT_FALSE(record->started_at);
  EXPECT_FALSE(record->live_plot);
}

TEST(RunArchive, UnidentifiableRunWritesNothing) {
  Workspace ws;
  // This name gives the export nothing to build a record from, so it fails before touching either
  // the run or the destination.
  fs::path run = ws.make_run("measuring_gui_test", std::nullopt);
  auto before = tree(run);
  TempFolder outside;
  auto exported = ws.export_to(run, outside / "x.tarnenc");
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.message(), "The run type could not be identified.");
  EXPECT_EQ(tree(run), before);
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(RunArchive, WhatCannotBeExported) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"link to a file", [](const fs::path& run) { fs::create_symlink("/etc/hostname", run / "results/link"); },
       "Linked files and special files cannot be exported."},
      {"link to a folder", [](const fs::path& run) { fs::create_directory_symlink("/etc", run / "etc"); },
       "Linked files and special files cannot be exported."},
      {"a pipe", [](const fs::path& run) { ASSERT_EQ(::mkfifo((run / "pipe").c_str(), 0600), 0); },
       "Linked files and special files cannot be exported."},
      {"nine levels of folders",
       [](const fs::path& run) { write_bytes(run / "1/2/3/4/5/6/7/8/9/deep.txt", "x"); },
       "Results are nested too deeply."},
  };
  // Each case uses a fresh workspace, so one case's link or pipe cannot affect the next.
  for (const Case& c : cases) {
    Workspace ws;
    fs::path run = ws.make_run("measuring_gui_full_2025-03-07T09-05-00");
    c.prepare(run);
    TempFolder outside;
    auto exported = ws.export_to(run, outside / "x.tarnenc");
    ASSERT_FALSE(exported) << c.name;
    EXPECT_EQ(exported.message(), c.expected) << c.name;
    EXPECT_TRUE(fs::is_empty(outside.path())) << c.name;
  }
}

TEST(RunArchive, EightLevelsOfFoldersAreExported) {
  Workspace ws;
  fs::path run = ws.make_run("measuring_gui_full_2025-03-07T09-05-00");
  // A file under eight folders is accepted, while the nine-folder case above is refused, which
  // puts the limit between the two.
  write_bytes(run / "1/2/3/4/5/6/7/8/deep.txt", "eight");
  TempFolder outside;
  ASSERT_TRUE(ws.export_to(run, outside / "x.tarnenc"));
  auto imported = ws.import_from(outside / "x.tarnenc");
  ASSERT_TRUE(imported) << imported.message();
  EXPECT_EQ(read_bytes(fs::path(**imported) / "1/2/3/4/5/6/7/8/deep.txt"), "eight");
}

TEST(RunArchive, TooManyFilesAreRefused) {
  Workspace ws;
  fs::path run = ws.make_run("measuring_gui_full_2025-03-07T09-05-00");
  // existing counts every regular file make_run left, the record included, so the loop below
  // brings the total to exactly kArchiveMaxFiles + 1.
  const std::size_t existing = tree(run).size();
  fs::create_directories(run / "many");
  // Each temporary ofstream creates an empty file and closes it at once.
  for (std::size_t i = 0; i < kArchiveMaxFiles + 1 - existing; ++i) std::ofstream(run / "many" / std::to_string(i));
  TempFolder outside;
  auto exported = ws.export_to(run, outside / "x.tarnenc");
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.message(), "Archive exceeds the supported size.");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Files that an atomic save was writing (or that a killed save left) are no
// part of the run and never enter the archive.
TEST(RunArchive, AtomicSaveTemporariesAreNotExported) {
  Workspace ws;
  fs::path run = ws.make_run("measuring_gui_full_2025-03-07T09-05-00");
  // The expected tree is taken before the temporaries are written, so it holds the run's real
  // files only.
  const auto expected = tree(run);
  // The temporaries sit both at the run's top and inside a subfolder, so leaving them out is
  // checked at more than one depth.
  write_bytes(run / ".tarn-write-4242-0", "half a record");
  write_bytes(run / "results/.tarn-write-4242-7", "half a picture");
  TempFolder outside;
  ASSERT_TRUE(ws.export_to(run, outside / "run.tarnenc"));
  auto imported = ws.import_from(outside / "run.tarnenc");
  ASSERT_TRUE(imported) << imported.message();
  EXPECT_EQ(tree(fs::path(**imported)), expected);
}

// A run much larger than the room left at the destination: a big file
// besides the usual ones, of bytes that do not repeat. Much larger, so that
// the failed write shows while the tar stream is still being fed (the writer
// holds a few MiB of frames in flight), not only at its finish.
fs::path make_big_run(Workspace& ws) {
  fs::path run = ws.make_run("measuring_gui_full_2025-03-07T09-05-00");
  // At 16 MiB, against a destination of 1 MiB or a limit of 1 MiB.
  std::string big(16 * 1024 * 1024, '\0');
  std::uint32_t x = 12345;
  // Each byte is the top 8 bits of a 32-bit linear congruential step, so the content does not
  // repeat.
  for (char& c : big) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  write_bytes(run / "multisequential/bw/big.txt", big);
  return run;
}

// The export to a destination that runs out of room answers which file
// could not be saved and why, leaves no temporary file there, and the
// program goes on (the next export works).
TEST(RunArchive, ExportToAFullFileSystemFailsCleanly) {
  SmallFileSystem small("1m");
  // When mounting is refused, for want of privilege or in a sandbox, the test is skipped rather
  // than failed.
  if (small.refusal()) GTEST_SKIP() << *small.refusal();
  Workspace ws;
  fs::path run = make_big_run(ws);
  const fs::path destination = small.path() / "run.tarnenc";
  auto exported = ws.export_to(run, destination);
  ASSERT_FALSE(exported);
  // The message names the destination and then the system's text for the write error.
  EXPECT_EQ(exported.message(), "Could not save " + destination.string() + ": No space left on device");
  EXPECT_TRUE(fs::is_empty(small.path()));

  // Without the big file the run fits in 1 MiB, so the second export to the same destination
  // succeeding shows the earlier failure left nothing stuck.
  fs::remove(run / "multisequential/bw/big.txt");
  auto again = ws.export_to(run, destination);
  ASSERT_TRUE(again) << again.message();
}

// The same with the file-size limit (`ulimit -f`; a FAT32 stick past 4 GiB
// answers alike): the write fails with "File too large" instead of the
// signal ending the program.
TEST(RunArchive, ExportPastTheFileSizeLimitFailsCleanly) {
  Workspace ws;
  fs::path run = make_big_run(ws);
  TempFolder outside;
  const fs::path destination = outside / "run.tarnenc";
  // Declared before the inner scope so the result outlives it; the empty optional is only a
  // starting value.
  Result<std::optional<std::string>> exported = std::optional<std::string>();
  {
    // 1 MiB = 1 048 576 bytes, far below the 16 MiB file. The braces restore the old limit right
    // after the export, so the assertions and the cleanup run without it.
    FileSizeLimit limit(1024 * 1024);
    exported = ws.export_to(run, destination);
  }
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.message(), "Could not save " + destination.string() + ": File too large");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(RunArchive, OnlySavedRunsOfTheWorkspace) {
  Workspace ws;
  TempFolder elsewhere;
  fs::path other = elsewhere / "measuring_gui_full_2025-03-07T09-05-00";
  fs::create_directories(other);
  // The run lies in a folder outside the workspace root, which the export refuses even though the
  // name is valid.
  auto exported = ws.export_to(other, ws.root / "x.tarnenc");
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.message(), kOnlySavedRunsSentence);
}

// Writes an archive whose plaintext is exactly `plain` (a hand-made tar
// stream), with the real password and the real key derivation.
fs::path archive_of(const fs::path& folder, const std::string& plain) {
  fs::path file = folder / "hostile.tarnenc";
  // Any earlier file of this name is removed, so each call writes the archive from nothing.
  fs::remove(file);
  EXPECT_TRUE(write_archive_file(file, kPassword,
                                 [&](ArchiveWriter& w) { return w.write(plain.data(), plain.size()); }));
  return file;
}

// Drops the last 1024 bytes, which are the two zero blocks make_tar appends.
std::string without_end_marker(const std::string& tar) { return tar.substr(0, tar.size() - 1024); }

TEST(RunArchive, HostileArchivesAreRefusedAndLeaveNothing) {
  // Every hostile case that keeps the good record first fails on its own entry, not for want of a
  // record.
  const std::string record = run_record_text(completed_record());
  const TarEntry good{"tarn-gui-run.json", record};
  // One message is shared by the name, type, depth and size refusals, so these cases only show
  // that the entry was refused, not which check refused it.
  const std::string unsafe = "The archive contains an unsafe entry or exceeds the supported size.";
  struct Case {
    std::string name;
    std::string plain;
    std::string expected;
  };
  // Type codes follow tar: '5' folder, '2' symbolic link, '1' hard link, '3' character device, '6'
  // FIFO. In "long hostile name", the ".." exists only in the GNU long-name record, since the
  // header keeps just the first 99 'a's. In "total beyond the limit", the header claims one byte
  // over kArchiveMaxContentBytes while carrying no data. In "stream ends inside an entry", the
  // header claims 1 000 000 bytes but only 1024 follow before the stream stops.
  std::vector<Case> cases = {
      {"parent component", make_tar({good, {"../x", "x"}}), unsafe},
      {"parent in the middle", make_tar({good, {"a/../../x", "x"}}), unsafe},
      {"absolute name", make_tar({good, {"/tmp/tarn-archive-absolute-entry", "x"}}), unsafe},
      {"drive prefix", make_tar({good, {"C:/x", "x"}}), unsafe},
      {"colon", make_tar({good, {"a:b", "x"}}), unsafe},
      {"backslash", make_tar({good, {"a\\b", "x"}}), unsafe},
      {"dot component", make_tar({good, {"./x", "x"}}), unsafe},
      {"empty name", make_tar({good, {"", "x"}}), unsafe},
      {"folder entry", make_tar({good, {"sub/", "", '5'}}), unsafe},
      {"symbolic link", make_tar({good, {"link", "", '2'}}), unsafe},
      {"hard link", make_tar({good, {"hard", "", '1'}}), unsafe},
      {"device", make_tar({good, {"dev", "", '3'}}), unsafe},
      {"fifo", make_tar({good, {"fifo", "", '6'}}), unsafe},
      {"ten components", make_tar({good, {"1/2/3/4/5/6/7/8/9/x", "x"}}), unsafe},
      {"long hostile name", make_tar({good, {std::string(150, 'a') + "/../../x", "x", '0', true}}), unsafe},
      {"total beyond the limit", make_tar({good, {"big", "", '0', false, kArchiveMaxContentBytes + 1}}), unsafe},
      {"repeated name", make_tar({good, {"a", "1"}, {"a", "2"}}), "File exists"},
      {"no record", make_tar({{"other.txt", "x"}}), "The archive contains no valid Tarn run record."},
      {"record in a sub-folder", make_tar({{"sub/tarn-gui-run.json", record}}),
       "The archive contains no valid Tarn run record."},
      {"invalid record", make_tar({{"tarn-gui-run.json", "{\"mode\": 3}"}}),
       "The archive contains no valid Tarn run record."},
      {"data after the end marker", make_tar({good}) + "x", "Unexpected archive data."},
      // The decrypted stream is whole; what is wrong is the tar stream in it.
      {"end marker missing", without_end_marker(make_tar({good})), "Unexpected archive data."},
      {"one zero block as the end marker", without_end_marker(make_tar({good})) + std::string(512, '\0'),
       "Unexpected archive data."},
      {"one zero block, then data", without_end_marker(make_tar({good})) + std::string(512, '\0') + "x",
       "Unexpected archive data."},
      {"empty stream", "", "Unexpected archive data."},
      {"stream ends inside a header", make_tar({good}).substr(0, 100), "Unexpected archive data."},
      {"stream ends inside an entry",
       without_end_marker(make_tar({good, {"big.bin", std::string(1024, 'd'), '0', false, 1000000}})),
       "Unexpected archive data."},
  };
  for (const Case& c : cases) {
    Workspace ws;
    TempFolder outside;
    // Each case gets a fresh workspace and outside folder, so its files cannot hide or cause
    // another case's result.
    auto imported = ws.import_from(archive_of(outside.path(), c.plain));
    ASSERT_FALSE(imported) << c.name;
    EXPECT_EQ(imported.message(), c.expected) << c.name;
    // A refused import leaves nothing in the root, so the restore must not be left half done.
    EXPECT_TRUE(ws.root_names().empty()) << c.name;
    // The absolute-name case must not have written to its target in /tmp either.
    EXPECT_FALSE(fs::exists("/tmp/tarn-archive-absolute-entry")) << c.name;
    // Only hostile.tarnenc remains, so the import does not write beside the archive.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1) << c.name;
  }
}

TEST(RunArchive, LongNamesAndTrailingZerosAreAccepted) {
  Workspace ws;
  TempFolder outside;
  // 120 + 1 + 140 + 4 = 265 characters, too long for the header's 100-byte name field, so the GNU
  // long-name record must be read.
  const std::string long_name = std::string(120, 'n') + "/" + std::string(140, 'm') + ".txt";
  std::string plain = make_tar({{"tarn-gui-run.json", run_record_text(completed_record())},
                                {long_name, "long", '0', true},
                                {"nul-type", "zero type", '\0'}}) +
                      std::string(10240, '\0');
  auto imported = ws.import_from(archive_of(outside.path(), plain));
  ASSERT_TRUE(imported) << imported.message();
  EXPECT_EQ(read_bytes(fs::path(**imported) / long_name), "long");
  EXPECT_EQ(read_bytes(fs::path(**imported) / "nul-type"), "zero type");
}

TEST(RunArchive, RunningRecordIsImportedAsInterrupted) {
  Workspace ws;
  TempFolder outside;
  Manifest running = completed_record();
  // The record is imported while still marked running, which the import turns into Interrupted
  // while keeping finished_at.
  running.status = RunStatus::Running;
  running.completed = false;
  auto imported =
      ws.import_from(archive_of(outside.path(), make_tar({{"tarn-gui-run.json", run_record_text(running)}})));
  ASSERT_TRUE(imported) << imported.message();
  auto record = read_run_record(fs::path(**imported));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, RunStatus::Interrupted);
  EXPECT_EQ(record->completed, false);
  EXPECT_EQ(record->finished_at, running.finished_at);
}

TEST(RunArchive, ImportRefusals) {
  Workspace ws;
  TempFolder outside;
  // A valid archive holding only the record, so every refusal below comes from the password, the
  // format or the missing file.
  fs::path good = archive_of(outside.path(), make_tar({{"tarn-gui-run.json", run_record_text(completed_record())}}));

  auto wrong = ws.import_from(good, "not the right password");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.message(), "The password is incorrect or the archive has been damaged.");

  auto short_password = ws.import_from(good, "short");
  ASSERT_FALSE(short_password);
  // The length rule is checked even though this archive would otherwise decrypt.
  EXPECT_EQ(short_password.message(), "Use a password of at least 12 characters, at most 1024 bytes.");

  // These bytes belong to another format, long enough to be read past any short-file check.
  write_bytes(outside / "plain.tarnenc", "PK\x03\x04 this is something else entirely, long enough");
  auto other = ws.import_from(outside / "plain.tarnenc");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.message(), "This is not a supported encrypted Tarn archive.");

  auto missing = ws.import_from(outside / "missing.tarnenc");
  ASSERT_FALSE(missing);
  // A missing file gives the system's error text unchanged.
  EXPECT_EQ(missing.message(), "No such file or directory");

  // No refusal, whether password, format or missing file, leaves anything in the root.
  EXPECT_TRUE(ws.root_names().empty());
}

// An independent reader, written from the byte layout with Python's
// cryptography and argon2 modules, decrypts an exported archive and lists
// the same tar entries with the same contents.
TEST(RunArchive, IndependentReaderDecryptsTheExport) {
  // A nonzero status means python3 or one of the two modules is missing, and the test is skipped.
  if (std::system("/usr/bin/python3 -c 'import cryptography, argon2' 2>/dev/null") != 0)
    GTEST_SKIP() << "Debian's python3-cryptography and python3-argon2 are not installed";
  Workspace ws;
  fs::path run = ws.make_run("measuring_gui_full_2025-03-07T09-05-00");
  TempFolder outside;
  ASSERT_TRUE(ws.export_to(run, outside / "run.tarnenc"));
  const fs::path listing = outside / "listing.txt";
  // The paths and password are quoted with single quotes for the shell, and the script's output
  // goes to listing.txt.
  const std::string command = std::string("/usr/bin/python3 ") + DECRYPT_SCRIPT + " '" +
                              (outside / "run.tarnenc").string() + "' '" + kPassword + "' > '" + listing.string() +
                              "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // One line per entry: size, SHA-256, name.
  std::map<std::string, std::string> expected;
  std::ifstream in(listing);
  std::string line;
  std::map<std::string, std::string> listed;
  while (std::getline(in, line)) {
    auto first = line.find(' ');
    auto second = line.find(' ', first + 1);
    // A line "18 <hex> multisequential/plotter.txt" gives the key "multisequential/plotter.txt"
    // and the value "18 <hex>". Because the name is everything after the second space, names with
    // spaces still work.
    listed[line.substr(second + 1)] = line.substr(0, second);
  }
  std::map<std::string, std::string> actual;
  // Built from the original run, record included, so the reader must list every regular file with
  // the same size and digest.
  for (auto& [name, bytes] : tree(run)) actual[name] = std::to_string(bytes.size()) + " " + sha256_hex(bytes);
  EXPECT_EQ(listed, actual);
}

}  // namespace
}  // namespace tarn
