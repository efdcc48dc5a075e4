// The backup's copy and checks over a built-tree-sized archive (DOVEVID_BENCH_FILES files, default 100,000 in
// folders of 100, 2 GiB in all, in `built`; `gn-input` holds two small files), each against the bare system
// sequence of the same work in the same run:
//   /1  copy_backup_tree (held descriptors, O_EXCL, counted copy_file_range, then both trees measured twice)
//       against a bare recursive copy plus four bare SHA-256 passes (source, copy, source, copy);
//   /2  verify_backup_payload (both trees measured twice, then the capacity walk) against two bare hashing
//       passes and a bare metadata walk.
// The audit of a whole backup root (every backup's payload verified, its receipt read twice) runs at 1, 8 and
// 64 backups of 1/64 of the archive each (so 64 backups hold the same 100,000 files and 2 GiB); its time per
// backup should stay flat.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bare_walk.hpp"
#include "base/digest.hpp"
#include "chromium_build/archive_state.hpp"
#include "chromium_build/backup.hpp"
#include "chromium_build/backup_payload.hpp"
#include "chromium_build/finalization_records.hpp"
#include "chromium_build/tree_identity.hpp"

namespace fs = std::filesystem;
using namespace dovevid;
using namespace dovevid::chromium_build;

namespace {

// Measures library backup calls next to plain system-call versions of the same work, then the
// audit of a backup root as it grows. The copy and verify benchmarks share one archive that
// archive() builds on first use and that they only read. The audit has its own root, which
// backup_root_with grows or shrinks to the wanted count with smaller archives from the same
// make_payload. All of it lies under the one folder from scratch(), which main removes once the
// benchmarks have run. A failed set-up step ends the process, while a failed library call under
// measurement is reported through SkipWithError.
std::size_t files_wanted() {
  const char* v = std::getenv("DOVEVID_BENCH_FILES");
  return v ? std::strtoull(v, nullptr, 10) : 100000;
}
// The value is read as plain decimal bytes and parsing stops at the first other character, so "2G"
// means 2 bytes. Unset gives 2,147,483,648.
std::size_t bytes_wanted() {
  const char* v = std::getenv("DOVEVID_BENCH_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : std::size_t{2} << 30;
}
// Both the largest count the audit runs at and the divisor for one backup's share: by default
// 100,000 / 64 = 1,562 files and 33,554,432 bytes, so 21,481 bytes a file.
constexpr std::size_t kAuditBackups = 64;
// All identities carry this one revision, so backup names in the audit root can differ only
// through the finalization receipt's hash.
constexpr std::string_view kRevision = "0123456789abcdef0123456789abcdef01234567";

// The folder is made on the first call and the same path is returned from then on. mkdtemp
// overwrites the X's in place, which is why it gets the string's own writable buffer.
fs::path scratch() {
  static fs::path dir = [] {
    std::string t = (fs::temp_directory_path() / "dovevid-backup-bench.XXXXXX").native();
    return fs::path(::mkdtemp(t.data()));
  }();
  return dir;
}

// Expects a single write to take all the bytes; a short write aborts, so no fixture is ever
// measured with a truncated file.
void write_bytes(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

// The file size is rounded down: 2 GiB over 100,000 files gives 21,474 bytes each, 83,648 bytes
// short of the total in all. `files` is the divisor and must be at least 1.
void make_tree(const fs::path& root, std::size_t files, std::size_t total_bytes) {
  const std::string bytes(total_bytes / files, 'x');
  fs::create_directory(root);
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path folder = root / ("obj" + std::to_string(i / 100));
    // File 0 makes obj0, file 100 makes obj1, and so on, so a folder exists before the first file
    // goes into it.
    if (i % 100 == 0) fs::create_directory(folder);
    write_bytes(folder / (std::to_string(i) + ".obj"), bytes);
  }
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

std::string upper_hex_sha256(const std::string& bytes) { return sha256_upper_hex(bytes); }

// An archive's four members in `dir` and the identity a backup intent carries for them.
ArchiveIdentity make_payload(const fs::path& dir, std::size_t files, std::size_t bytes, const std::string& tag) {
  // Makes one level only, so the parent must already exist; both callers pass a folder directly
  // under scratch().
  fs::create_directory(dir);
  make_tree(dir / std::string(kArchiveBuiltName), files, bytes);
  fs::create_directory(dir / std::string(kArchiveGnInputName));
  write_bytes(dir / std::string(kArchiveGnInputName) / "build.ninja", "ninja_required_version = 1.7.2\n");
  write_bytes(dir / std::string(kArchiveGnInputName) / "toolchain.ninja", "rule stamp\n  command = touch $out\n");
  // Only the final receipt holds the tag. A different tag gives a different receipt hash, and with
  // it a different backup name in backup_root_with.
  const std::string build_receipt = "{\"bench\":\"build\"}", final_receipt = "{\"bench\":\"" + tag + "\"}";
  write_bytes(dir / std::string(kArchiveBuildReceiptName), build_receipt);
  write_bytes(dir / std::string(kFinalizationReceiptName), final_receipt);
  ArchiveIdentity a;
  a.expected_revision = std::string(kRevision);
  // The digests come from the library's own measurement with its own limits and labels, so that
  // the identity agrees with what a later check of these trees finds.
  auto in = measure_tree_stable(dir / std::string(kArchiveGnInputName), kGnGeneratedTreeEntryLimit,
                                kGnGeneratedTreeByteLimit, kGnGeneratedTreeLabel);
  auto out = measure_tree_stable(dir / std::string(kArchiveBuiltName), kAutoninjaOutputTreeEntryLimit,
                                 kAutoninjaOutputTreeByteLimit, kAutoninjaOutputTreeLabel);
  if (!in || !out) die(!in ? in.error() : out.error());
  a.input_tree_sha256 = in->sha256;
  a.output_tree_sha256 = out->sha256;
  a.build_receipt_sha256 = upper_hex_sha256(build_receipt);
  a.finalization_receipt_sha256 = upper_hex_sha256(final_receipt);
  // A second measurement supplies the entry and byte totals, as the digests above are all that is
  // kept from the first.
  auto in_size = measure_backup_tree(dir / std::string(kArchiveGnInputName), kGnGeneratedTreeEntryLimit,
                                     kGnGeneratedTreeByteLimit);
  auto out_size = measure_backup_tree(dir / std::string(kArchiveBuiltName), kAutoninjaOutputTreeEntryLimit,
                                      kAutoninjaOutputTreeByteLimit);
  if (!in_size || !out_size) die(!in_size ? in_size.error() : out_size.error());
  // The 4 stands for the members at the top, two folders and two receipts, which the counts of the
  // two trees leave out.
  a.archive_entry_count = in_size->entries + out_size->entries + 4;
  // Folders add no bytes here, only the two receipts do: 17 for the build receipt and 19 for the
  // final one when the tag is "archive".
  a.archive_bytes = in_size->bytes + out_size->bytes + build_receipt.size() + final_receipt.size();
  return a;
}

struct Archive {
  fs::path dir;
  ArchiveIdentity identity;
};
// Built once per process. The benchmarks call it before their loops, so the cost of making the
// files stays out of the times.
const Archive& archive() {
  static Archive a = [] {
    const fs::path dir = scratch() / "archive";
    return Archive{dir, make_payload(dir, files_wanted(), bytes_wanted(), "archive")};
  }();
  return a;
}

void bare_copy(const std::string& from, const std::string& to) {
  // mkdir fails on an existing folder, so the caller has to remove the last copy before another
  // pass.
  if (::mkdir(to.c_str(), 0700) != 0) std::abort();
  DIR* dir = ::opendir(from.c_str());
  if (!dir) std::abort();
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // Without this the walk would descend into the folder itself and its parent without end.
    if (name == "." || name == "..") continue;
    const std::string src = from + "/" + name, dst = to + "/" + name;
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) std::abort();
    if (S_ISDIR(st.st_mode)) {
      bare_copy(src, dst);
      continue;
    }
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) std::abort();
    // copy_file_range may copy less than asked, so the loop goes on until the size from lstat is
    // used up. The null offsets make both descriptors advance by themselves. A result of 0 means
    // the source ended early and aborts too, as it would otherwise loop forever.
    for (off_t left = st.st_size; left > 0;) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
      if (n <= 0) std::abort();
      left -= n;
    }
    ::close(in);
    ::close(out);
  }
  ::closedir(dir);
}

// One SHA-256 per file, read in 1 MiB blocks; the digests are folded so the work is not optimised away.
void bare_hash_pass(const std::string& root) {
  // Allocated once and used again by later passes, so the timed work holds no repeated 1 MiB
  // allocation.
  static std::string buffer(1 << 20, '\0');
  std::uint8_t fold = 0;
  bare_walk(root, [&](const std::string& path, const struct stat&) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    Sha256 h;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) h.update(std::string_view(buffer.data(), n));
    ::close(fd);
    // XOR of the first digest byte of the files; the order in which the walk meets them does not
    // change it.
    fold ^= h.finish()[0];
  });
  benchmark::DoNotOptimize(fold);
}

void BM_BareCopyAndFourHashes(benchmark::State& state) {
  const std::string from = (archive().dir / std::string(kArchiveBuiltName)).native();
  const std::string to = (scratch() / "bare-copy").native();
  for (auto _ : state) {
    // The last pass's copy is removed off the clock, since bare_copy refuses an existing target.
    // On the first pass there is nothing to remove, which remove_all accepts.
    state.PauseTiming();
    fs::remove_all(to);
    state.ResumeTiming();
    bare_copy(from, to);
    for (const std::string* tree : {&from, &to, &from, &to}) bare_hash_pass(*tree);
  }
  // Frees the space of the last copy before another benchmark writes its own.
  fs::remove_all(to);
}

void BM_CopyBackupTree(benchmark::State& state) {
  const fs::path from = archive().dir / std::string(kArchiveBuiltName), to = scratch() / "copy";
  for (auto _ : state) {
    state.PauseTiming();
    // Gives the call a missing target in each pass, with the removal kept out of the time.
    fs::remove_all(to);
    state.ResumeTiming();
    if (auto s = copy_backup_tree(from, to, true); !s) state.SkipWithError(s.error().c_str());
  }
  fs::remove_all(to);
}

void BM_BareTwoHashesAndMetadataWalk(benchmark::State& state) {
  // The whole archive folder is walked, with the GN input and both receipts, as the library call
  // it is compared with also takes the whole folder.
  const std::string root = archive().dir.native();
  for (auto _ : state) {
    bare_hash_pass(root);
    bare_hash_pass(root);
    std::uint64_t bytes = 0;
    bare_walk(root, [&](const std::string&, const struct stat& st) { bytes += st.st_size; });
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_VerifyBackupPayload(benchmark::State& state) {
  // Made once before the loop, so only the verification is timed.
  ChromiumAutoninjaBackupIntent intent = new_backup_intent(archive().identity);
  for (auto _ : state)
    if (auto r = verify_backup_payload(archive().dir, intent, false); !r) state.SkipWithError(r.error().c_str());
}

// A backup root holding exactly `count` finished backups of 1/64 of the archive each, kept between runs.
fs::path backup_root_with(std::size_t count) {
  // Remembers the finished backups in the order they were made, so that the next run adds or
  // removes only the difference.
  static std::vector<fs::path> made;
  const fs::path root = scratch() / "backups";
  // create_directories returns true only when it made the folder, so the lock file is written
  // once, on the first call.
  if (fs::create_directories(root)) write_bytes(root / std::string(kBackupLockName), "");  // a backup run leaves it
  // Goes down from the newest, so the tags of the remaining backups stay 0 to count - 1 and the
  // next one added cannot repeat a name.
  while (made.size() > count) {
    fs::remove_all(made.back());
    made.pop_back();
  }
  // From 1 to 8 this makes 7 backups, from 8 to 64 another 56.
  while (made.size() < count) {
    const fs::path staging = scratch() / "staging";
    ArchiveIdentity a = make_payload(staging, files_wanted() / kAuditBackups, bytes_wanted() / kAuditBackups,
                                     "backup-" + std::to_string(made.size()));
    // The completion receipt goes in while the backup is still in staging, so the root only ever
    // receives whole backups.
    if (auto s = write_backup_completion_receipt(staging, new_backup_completion_receipt(a)); !s) die(s.error());
    const fs::path target = root / backup_target_name(a.expected_revision, a.finalization_receipt_sha256);
    // Both paths lie under scratch(), so this moves the folder without copying, and it leaves the
    // staging name free for the next round.
    fs::rename(staging, target);
    made.push_back(target);
  }
  return root;
}

void BM_BackupAudit(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const std::string root = backup_root_with(count).native();
  for (auto _ : state) {
    auto report = audit_external_backups(root);
    if (!report) {
      state.SkipWithError(report.error().c_str());
      // The range loop does not stop by itself after SkipWithError, and a failed report has no
      // backup_count to read below.
      break;
    }
    // A miscount would make the time per backup meaningless, so it is reported as an error.
    if (report->backup_count != count) state.SkipWithError("unexpected backup count");
  }
}

}  // namespace

// The argument only marks which lines form a pair; these four functions do not read it. Two fixed
// iterations keep the library from repeating passes over gigabytes.
BENCHMARK(BM_BareCopyAndFourHashes)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CopyBackupTree)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BareTwoHashesAndMetadataWalk)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_VerifyBackupPayload)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(2);
// Here the argument is read, as the number of backups. The rising order lets each run keep the
// backups of the run before.
BENCHMARK(BM_BackupAudit)->ArgName("backups")->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(2);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Done here, while the static path still exists. If a filter let no benchmark run, scratch()
  // makes an empty folder that is removed at once.
  fs::remove_all(scratch());
  return 0;
}
