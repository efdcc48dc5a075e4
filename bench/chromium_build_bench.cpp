// The pipeline's file digests and record commits against the bare system sequences of the same size: a read of
// the same file with SHA-256 in 64 KiB chunks, and create + write + fsync + link + folder fsync.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "chromium_build/file_hash.hpp"
#include "chromium_build/record_io.hpp"

namespace fs = std::filesystem;
using namespace dovevid;
using namespace dovevid::chromium_build;

namespace {

// Measures file digests and record commits of the library next to the same work done with plain
// system calls. The three digest benchmarks read one large sparse image, which big_pe makes on
// first use and later calls find again. The two commit benchmarks write a record that record_of
// pads to the wanted size, and delete it off the clock so that the next pass creates it anew. The
// images and records lie under this one folder, which main removes at the end.
fs::path scratch() {
  static fs::path dir = [] {
    std::string t = (fs::temp_directory_path() / "dovevid-chromium-bench.XXXXXX").native();
    return fs::path(::mkdtemp(t.data()));
  }();
  return dir;
}

// A 2 GiB file that begins like an x64 executable; the rest is a hole, so that no disk fills up and both
// sides of a pair read the same bytes.
fs::path big_pe(std::int64_t mib) {
  fs::path path = scratch() / ("image-" + std::to_string(mib) + ".exe");
  // The size is part of the name, so an existing file already has the wanted length and the
  // benchmarks share it.
  if (fs::exists(path)) return path;
  std::string header(4096, '\0');
  header[0] = 'M';
  header[1] = 'Z';
  // The field at 0x3C holds the offset of the PE header, here 64; the bytes after it are zero,
  // which makes it a valid little-endian number.
  header[0x3C] = 64;
  // The length is given because the two zero bytes would otherwise end the string early.
  header.replace(64, 4, std::string("PE\0\0", 4));
  // The COFF header follows the 4 signature bytes, so the machine field is at 64 + 4 = 68 and
  // reads 0x8664, x64, in little-endian order. The section count comes next, at 70.
  header[68] = '\x64';
  header[69] = '\x86';
  header[70] = 1;
  // Size of the optional header, 0xF0 = 240 bytes, at 64 + 20 = 84; the characteristics follow at
  // 86.
  header[84] = '\xF0';
  header[86] = 0x22;
  // The optional header starts at 64 + 24 = 88 with the magic 0x020B, which marks a 64-bit image.
  header[88] = 0x0B;
  header[89] = 0x02;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (::write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size())) std::abort();
  // Extends the file past the 4,096 header bytes without writing: 2048 << 20 is 2,147,483,648
  // bytes, and the added range reads as zeros.
  if (::ftruncate(fd, mib << 20) != 0) std::abort();
  ::close(fd);
  return path;
}

void BM_BareReadSha256(benchmark::State& state) {
  fs::path path = big_pe(state.range(0));
  std::vector<char> buffer(65536);
  for (auto _ : state) {
    // Opened within the loop, so a pass includes the open and close and starts at the first byte.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Sha256 sha;
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) sha.update(std::string_view(buffer.data(), n));
    benchmark::DoNotOptimize(sha.finish());
    ::close(fd);
  }
}

void BM_HashPlainFileBounded(benchmark::State& state) {
  fs::path path = big_pe(state.range(0));
  for (auto _ : state) {
    auto check = hash_plain_file_bounded(path, true, 0, kPeMaximumBytes, "");
    if (!check.stable_read) state.SkipWithError("not read");
    benchmark::DoNotOptimize(check);
  }
}

void BM_VerifyX64PeFile(benchmark::State& state) {
  fs::path path = big_pe(state.range(0));
  for (auto _ : state) {
    auto check = verify_x64_pe_file(path, true, "");
    if (!check.x64_executable) state.SkipWithError("not an x64 image");
    benchmark::DoNotOptimize(check);
  }
}

ChromiumGnGenerationIntent record_of(std::size_t bytes) {
  ChromiumGnGenerationIntent r;
  r.policy_revision = "chromium-gn-generation-v1-2026-08-28";
  r.expected_revision = std::string(40, 'a');
  r.args_sha256 = std::string(64, 'A');
  r.gn_executable_sha256 = std::string(64, 'B');
  r.timeout_seconds = 600;
  r.command = {"gn", "gen", "out/Dovevid"};
  // The 1 is for the newline that ends the record. Padding the revision text by bytes - base
  // letters then gives exactly 1,024 bytes for an argument of 1024, as the letter p needs no JSON
  // escape. A target at or below the base size leaves the record as it is.
  std::size_t base = serialize_record(r)->size() + 1;
  if (bytes > base) r.policy_revision += std::string(bytes - base, 'p');
  return r;
}

void BM_BareRecordCommit(benchmark::State& state) {
  fs::path dir = scratch() / "bare";
  fs::create_directories(dir);
  std::string bytes = *serialize_record(record_of(state.range(0))) + "\n";
  for (auto _ : state) {
    // O_EXCL fails if the partial file is still there, so both names must be gone before the next
    // pass. The file is synced before the link gives it its final name, and the folder after it,
    // so that the name never reaches the disk ahead of the contents.
    int fd = ::open((dir / "r.partial").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::fsync(fd);
    ::link((dir / "r.partial").c_str(), (dir / "r.json").c_str());
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(d);
    ::close(d);
    ::close(fd);
    state.PauseTiming();
    ::unlink((dir / "r.partial").c_str());
    ::unlink((dir / "r.json").c_str());
    state.ResumeTiming();
  }
}

void BM_WriteGnRecord(benchmark::State& state) {
  fs::path dir = scratch() / "writer";
  fs::create_directories(dir);
  auto record = record_of(state.range(0));
  for (auto _ : state) {
    if (!write_gn_generation_intent(dir, record)) state.SkipWithError("write failed");
    // Only the commit is timed; the removal lets the next pass commit a new record.
    state.PauseTiming();
    fs::remove(dir / std::string(kGnGenerationIntentName));
    state.ResumeTiming();
  }
}

}  // namespace

// The argument is the image size in MiB. The record benchmarks below take bytes instead and leave
// the number of iterations to the library.
BENCHMARK(BM_BareReadSha256)->Arg(2048)->Unit(benchmark::kMicrosecond)->Iterations(2);
BENCHMARK(BM_HashPlainFileBounded)->Arg(2048)->Unit(benchmark::kMicrosecond)->Iterations(2);
BENCHMARK(BM_VerifyX64PeFile)->Arg(2048)->Unit(benchmark::kMicrosecond)->Iterations(2);
BENCHMARK(BM_BareRecordCommit)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteGnRecord)->Arg(1024)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The sparse image and leftover folders go here, while the static path is still alive.
  fs::remove_all(scratch());
  return 0;
}
