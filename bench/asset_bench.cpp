// Asset verifier speed: hashing throughput against `openssl dgst -sha256` and a plain
// read of the same 1 GiB file (ratios reported as counters), the cost of a cache hit, and
// the verification of a bundle of four 512 MiB files against hashing its largest file
// alone, side by side (goal: "bundle_over_largest" at most 1.2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/catalogue/asset.h"
#include "engine/catalogue/bundle_files.h"
#include "engine/catalogue/digest.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr uint64_t kFileSize = uint64_t(1) << 30;

// Creates a private temporary folder and writes 1 GiB of words from a generator seeded with 7,
// hashing each block as it is written, so the expected digest is known without reading the file
// back.
struct BigFile {
  fs::path path;
  std::string sha256;
  BigFile() {
    std::string dir = (fs::temp_directory_path() / "tamberlin-asset-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    path = fs::path(dir) / "model.bin";
    std::vector<uint64_t> block(1 << 17);
    std::mt19937_64 rng(7);
    tamberlin::Sha256 hash;
    FILE* out = std::fopen(path.c_str(), "wb");
    // Each block is 1 << 17 words of 8 bytes, i.e. 1 MiB, so 1024 passes fill exactly kFileSize
    // and the loop stops at the right size.
    for (uint64_t written = 0; written < kFileSize; written += block.size() * 8) {
      for (auto& w : block) w = rng();
      std::fwrite(block.data(), 8, block.size(), out);
      hash.update(std::string_view(reinterpret_cast<const char*>(block.data()), block.size() * 8));
    }
    std::fclose(out);
    sha256 = hash.finish_hex();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let its times settle
  }
  // Removes the whole folder made by mkdtemp, not just the file.
  ~BigFile() { fs::remove_all(path.parent_path()); }
};

// Function-local static: the 1 GiB file is built once on first use, shared by every benchmark
// here, and removed at program exit.
BigFile& big_file() {
  static BigFile file;
  return file;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A fresh verifier on each call means it has no earlier result to reuse, so the full file is
// hashed; the result is checked only after the clock stops, keeping the check out of the timing.
double time_verifier(const BigFile& f) {
  tamberlin::AssetVerifier verifier;
  auto start = Clock::now();
  auto ok = tamberlin::verify_asset(verifier, f.path, kFileSize, f.sha256, tamberlin::CancelFlag());
  double s = seconds_since(start);
  if (!ok) std::abort();
  return s;
}

double time_openssl(const BigFile& f) {
  // The path is put in single quotes because it goes through the shell.
  std::string command = "openssl dgst -sha256 '" + f.path.string() + "'";
  auto start = Clock::now();
  FILE* pipe = ::popen(command.c_str(), "r");
  char line[512] = {};
  // Only the first output line is read; it holds the digest, which is matched after the clock
  // stops.
  if (pipe == nullptr || std::fgets(line, sizeof line, pipe) == nullptr) std::abort();
  ::pclose(pipe);
  double s = seconds_since(start);
  if (std::string(line).find(f.sha256) == std::string::npos) std::abort();
  return s;
}

// Baseline for the verifier: the same bytes read in 1 MiB chunks with no hashing, until read
// returns zero or less.
double time_plain_read(const BigFile& f) {
  std::vector<char> buffer(1 << 20);
  auto start = Clock::now();
  int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
  return seconds_since(start);
}

// One iteration runs all three on the warm file; the ratios are speeds relative to ours.
void BM_VerifierAgainstOpensslAndPlainRead(benchmark::State& state) {
  const BigFile& f = big_file();
  time_plain_read(f);  // into the page cache
  double verifier = 0, openssl = 0, plain = 0;
  for (auto _ : state) {
    verifier += time_verifier(f);
    openssl += time_openssl(f);
    plain += time_plain_read(f);
  }
  // Each iteration handles the 1 GiB file once per tool, so iterations divided by total seconds
  // gives GiB/s. For example, 3 iterations taking 1.5 s in all for the verifier give 2 GiB/s.
  double n = double(state.iterations());
  state.counters["verifier_GiB_per_s"] = n / verifier;
  state.counters["openssl_GiB_per_s"] = n / openssl;
  state.counters["plain_read_GiB_per_s"] = n / plain;
  // Above 1 means the verifier is faster. For example, openssl at 3 s against the verifier at 1.5
  // s gives 2.
  state.counters["ratio_vs_openssl"] = openssl / verifier;
  state.counters["ratio_vs_plain_read"] = plain / verifier;
}
BENCHMARK(BM_VerifierAgainstOpensslAndPlainRead)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_CacheHit(benchmark::State& state) {
  const BigFile& f = big_file();
  tamberlin::AssetVerifier verifier;
  tamberlin::CancelFlag cancel;
  if (!tamberlin::verify_asset(verifier, f.path, kFileSize, f.sha256, cancel)) std::abort();
  // Bytes hashed by the priming call; any growth after the loop means a repeated call hashed the
  // file again instead of hitting the cache.
  uint64_t hashed = verifier.hashed_bytes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tamberlin::verify_asset(verifier, f.path, kFileSize, f.sha256, cancel));
  }
  state.counters["hashed_bytes_after_first"] = double(verifier.hashed_bytes() - hashed);
  state.counters["cache_hits"] = double(verifier.cache_hits());
}
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMicrosecond);


// Four files of 512 MiB in one folder, pinned as the models of a small-music descriptor.
struct FourFileBundle {
  // Each part is 512 MiB, a whole number of 1 MiB blocks, so the write loop ends exactly at
  // kPartSize.
  static constexpr uint64_t kPartSize = uint64_t(512) << 20;
  static constexpr int kParts = 4;
  fs::path dir;
  tamberlin::Catalogue catalogue;
  std::string largest_sha256;

  FourFileBundle() {
    std::string made = (fs::temp_directory_path() / "tamberlin-bundle-bench-XXXXXX").string();
    if (::mkdtemp(made.data()) == nullptr) std::abort();
    dir = made;
    fs::create_directories(dir / "models");
    std::string files;
    std::vector<uint64_t> block(1 << 17);
    std::mt19937_64 rng(11);
    // The block is filled only once; only its first word changes per block, which keeps writing 2
    // GiB cheap.
    for (auto& w : block) w = rng();
    for (int part = 0; part < kParts; ++part) {
      const std::string name = "part-" + std::to_string(part) + ".bin";
      tamberlin::Sha256 hash;
      FILE* out = std::fopen((dir / "models" / name).c_str(), "wb");
      for (uint64_t written = 0; written < kPartSize; written += block.size() * 8) {
        // written is a multiple of 1 MiB below 512 MiB and sits in the low bits, while the part
        // number sits in the top byte, so no two blocks across all files share their first word.
        block[0] = written ^ (uint64_t(part) << 56);  // no two blocks alike
        std::fwrite(block.data(), 8, block.size(), out);
        hash.update(std::string_view(reinterpret_cast<const char*>(block.data()), block.size() * 8));
      }
      std::fclose(out);
      const std::string digest = hash.finish_hex();
      // All parts have the same size, so the last one stands for the largest; its digest is kept
      // for the single-file check.
      if (part == kParts - 1) largest_sha256 = digest;
      // Appends one manifest entry with size, relative path and digest, with a comma before every
      // entry but the first.
      files += std::string(files.empty() ? "" : ",") + "{\"bytes\":" + std::to_string(kPartSize) +
               ",\"path\":\"models/" + name + "\",\"sha256\":\"" + digest + "\"}";
    }
    catalogue = tamberlin::builtin_catalogue();
    catalogue.descriptors[0] = "{\"files\":[" + files + "],\"schema\":\"tamberlin.native-pipeline/1\"}";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the file times settle
  }
  ~FourFileBundle() { fs::remove_all(dir); }
  fs::path largest() const { return dir / "models" / ("part-" + std::to_string(kParts - 1) + ".bin"); }
};

// Each iteration verifies the whole bundle with a fresh verifier, then the largest file
// alone with another one; all files are in the page cache.
void BM_BundleOfFourAgainstLargestAlone(benchmark::State& state) {
  // Static, so the 2 GiB bundle is written once, not again on each repetition.
  static FourFileBundle bundle;
  std::vector<char> buffer(1 << 20);
  // Reads every part once so the timed runs hit the page cache rather than the disk.
  for (const auto& e : fs::directory_iterator(bundle.dir / "models")) {
    int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
  double whole = 0, largest = 0;
  for (auto _ : state) {
    tamberlin::AssetVerifier all;
    auto start = Clock::now();
    auto ok = tamberlin::verify_bundle_manifest(bundle.catalogue, bundle.dir, bundle.dir / "models",
                                                tamberlin::ModelKind::SmallMusic, all);
    whole += seconds_since(start);
    // Must equal 4 × 512 MiB = 2 GiB, which shows each file was hashed exactly once with nothing
    // skipped.
    if (!ok || all.hashed_bytes() != FourFileBundle::kParts * FourFileBundle::kPartSize) std::abort();
    tamberlin::AssetVerifier one;
    start = Clock::now();
    auto alone = tamberlin::verify_asset(one, bundle.largest(), FourFileBundle::kPartSize, bundle.largest_sha256,
                                         tamberlin::CancelFlag());
    largest += seconds_since(start);
    if (!alone) std::abort();
  }
  const double n = double(state.iterations());
  state.counters["bundle_ms"] = whole / n * 1e3;
  state.counters["largest_alone_ms"] = largest / n * 1e3;
  // The division by iterations cancels, so this is total bundle time over total single-file time.
  // Hashing the four files one after another would give about 4.
  state.counters["bundle_over_largest"] = whole / largest;
}
BENCHMARK(BM_BundleOfFourAgainstLargestAlone)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
