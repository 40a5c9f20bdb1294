// Multipart upload throughput of the S3 provider: one object read from a file in fixed parts, a fixed number
// of parts in flight, against the S3 endpoint of AWS_ENDPOINT_URL_S3. Run through scripts/bench/s3-upload,
// which starts moto, makes the file and runs `aws s3 cp` with the same part size and concurrency beside it.
//
// Settings (environment): S3_BENCH_FILE (required), S3_BENCH_BUCKET, S3_BENCH_PART_MIB (8),
// S3_BENCH_IN_FLIGHT (3), AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_DEFAULT_REGION.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "upload/oss/aws_s3.hpp"

namespace tessora::upload {
namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string env(const char* name, std::string fallback = {}) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// Reads the environment anew on each request and holds no state, which is why clone_box can return
// a fresh object instead of copying this one.
class EnvSts final : public StsProvider {
 public:
  std::expected<StsCredentials, CommandError> get_credentials() override {
    return StsCredentials{env("AWS_ACCESS_KEY_ID", "testing"),
                          env("AWS_SECRET_ACCESS_KEY", "testing"),
                          env("AWS_SESSION_TOKEN"),
                          "",
                          env("AWS_DEFAULT_REGION", "us-east-1"),
                          env("S3_BENCH_BUCKET", "tessora-bench"),
                          support::now_utc() + std::chrono::hours(1)};
  }
  OssProvider provider_type() const override { return OssProvider::AwsS3; }
  std::unique_ptr<StsProvider> clone_box() const override { return std::make_unique<EnvSts>(); }

 protected:
  support::Clock& clock() const override { return support::system_clock(); }
};

// Opens its own stream per call, so concurrent workers share no file position. A short read, such
// as a range past the end of the file, returns null instead of a partly filled buffer.
SharedBytes read_part(const std::string& path, std::uint64_t offset, std::size_t size) {
  auto bytes = std::make_shared<Bytes>(size);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size));
  if (static_cast<std::size_t>(in.gcount()) != size) return nullptr;
  return bytes;
}

void BM_MultipartUpload(benchmark::State& state) {
  const std::string path = env("S3_BENCH_FILE");
  if (path.empty()) {
    state.SkipWithError("S3_BENCH_FILE is not set (run scripts/bench/s3-upload)");
    return;
  }
  // The setting is in MiB: 8 becomes 8388608 bytes.
  const std::uint64_t part_size = std::stoull(env("S3_BENCH_PART_MIB", "8")) << 20;
  const unsigned in_flight = static_cast<unsigned>(std::stoul(env("S3_BENCH_IN_FLIGHT", "3")));
  // Opened at the end, so the position reported on the next line is the file size.
  std::ifstream probe(path, std::ios::binary | std::ios::ate);
  const std::uint64_t size = static_cast<std::uint64_t>(probe.tellg());
  // Rounds up so that a remainder gets its own part: 20 MiB in 8 MiB parts gives 3, the last one 4
  // MiB long.
  const std::uint32_t part_count = static_cast<std::uint32_t>((size + part_size - 1) / part_size);
  AwsS3Provider provider(std::make_unique<EnvSts>());

  for (auto _ : state) {
    const std::string key = "bench/object.bin";
    auto upload_id = provider.initiate_multipart_upload(key, std::nullopt, nullptr);
    if (!upload_id) {
      state.SkipWithError(upload_id.error().display().c_str());
      return;
    }
    // Sized before the workers start. Each index is claimed by one worker, so the entries are
    // written without a lock and end up in ascending part order, as S3 requires for completion.
    std::vector<CompletedPart> parts(part_count);
    std::atomic<std::uint32_t> next{0};
    std::mutex failure_mutex;
    std::optional<CommandError> failure;
    // Declared after the counter, the mutex and the failure, so on any exit the threads are joined
    // before the objects they refer to are destroyed.
    std::vector<std::jthread> workers;
    for (unsigned w = 0; w < in_flight; ++w) {
      workers.emplace_back([&] {
        // The atomic increment hands each index to exactly one worker, and a faster worker simply
        // takes more parts.
        for (std::uint32_t i = next++; i < part_count; i = next++) {
          const std::uint64_t offset = i * part_size;
          auto bytes = read_part(path, offset, static_cast<std::size_t>(std::min(part_size, size - offset)));
          // S3 numbers parts from 1, hence i + 1 for the zero-based index.
          auto part = bytes ? provider.upload_part(key, *upload_id, i + 1, bytes)
                            : std::expected<UploadedPart, CommandError>(
                                  std::unexpected(CommandError::io("short read")));
          if (!part) {
            // A worker stops at its own failure while the others carry on; if several fail, the
            // last one recorded is reported.
            std::lock_guard lock(failure_mutex);
            failure = part.error();
            return;
          }
          parts[i] = {part->etag, i + 1};
        }
      });
    }
    // Destroying the jthreads joins them, so from here failure and parts can be read without the
    // mutex.
    workers.clear();
    if (failure) {
      state.SkipWithError(failure->display().c_str());
      return;
    }
    auto etag = provider.complete_multipart_upload(key, *upload_id, parts);
    if (!etag) {
      state.SkipWithError(etag.error().display().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
  // Counts in units of 10^6 bytes, not MiB.
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(size) * static_cast<double>(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

// One iteration is one whole upload, and real time is used because the transfer happens on the
// worker threads.
BENCHMARK(BM_MultipartUpload)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace tessora::upload

BENCHMARK_MAIN();
