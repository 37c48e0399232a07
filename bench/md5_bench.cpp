// MD5 throughput on 1 MiB buffers, ours beside OpenSSL's in the same run; ours should reach
// at least OpenSSL's bytes per second.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "service/md5.h"

namespace {

// Builds 1 MiB (1 << 20 bytes) of pseudo-random bytes once and shares it between both benchmarks.
// The fixed seed gives the same data on every run.
const std::string& Buffer() {
    static const std::string buffer = [] {
        std::mt19937 rng(5);
        std::string s(1 << 20, '\0');
        for (char& c : s)
            c = static_cast<char>(rng());
        return s;
    }();
    return buffer;
}

void BM_MD5String(benchmark::State& state) {
    const std::string& buf = Buffer();
    for (auto _ : state) {
        // DoNotOptimize keeps the digest alive so the hashing call cannot be dropped. The bytes
        // processed, iterations × 1 MiB, makes the rate comparable with BM_OpenSSL_MD5.
        MD5Digest d = MD5String(buf);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(buf.size()));
}
BENCHMARK(BM_MD5String);

void BM_OpenSSL_MD5(benchmark::State& state) {
    const std::string& buf = Buffer();
    for (auto _ : state) {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        // A null engine selects the default implementation. d has room for any digest size, and
        // len receives MD5's 16 bytes.
        EVP_Digest(buf.data(), buf.size(), d, &len, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(buf.size()));
}
BENCHMARK(BM_OpenSSL_MD5);

} // namespace
