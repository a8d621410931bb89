// Client body ciphers beside OpenSSL's DES-ECB (EVP "DES-ECB" of libcrypto's
// legacy provider) on the same bytes, for body sizes from a short answer to a
// full reply body. Each of our runs times OpenSSL doing the same DES work in
// the same iterations, so load on the machine weighs on both sides alike; the
// counter "speed_vs_openssl" is our throughput divided by OpenSSL's (1.0: as
// fast; 2.0: twice as fast), and the last lines printed sum it up per cipher.
//
// OpenSSL gets its best case: contexts keyed once and reused, one call per
// body. Ours runs as the gateway calls it, with the deployment's key.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>

#include "messaging/NewDesunit.h"
#include "messaging/Qdes.h"
#include "platform/Deployment.h"

namespace {

constexpr size_t kMaxBody = 16384;

const std::string& Body() {
  static const std::string body = [] {
    std::mt19937 rng(1);
    std::string s(kMaxBody, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
  }();
  return body;
}

const kelv::DeploymentSettings& Settings() {
  static const std::shared_ptr<kelv::DeploymentSettings> d = [] {
    auto s = std::make_shared<kelv::DeploymentSettings>();
    s->clientCipherKey = "b3nchK3y";
    std::array<uint8_t, 256> order;
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(2));
    for (size_t i = 0; i < 256; i += 2) {
      s->substitutionTable[order[i]] = order[i + 1];
      s->substitutionTable[order[i + 1]] = order[i];
    }
    kelv::SetDeployment(s);
    return s;
  }();
  return *d;
}

// OpenSSL's single DES lives in the legacy provider; the default one stays
// loaded for everything else.
void LoadProviders() {
  static const bool loaded = [] {
    return OSSL_PROVIDER_load(nullptr, "legacy") != nullptr &&
           OSSL_PROVIDER_load(nullptr, "default") != nullptr;
  }();
  if (!loaded) {
    std::fprintf(stderr, "des_bench: OpenSSL's legacy provider is not available\n");
    std::exit(1);
  }
}

// One keyed DES-ECB context per pass, without padding.
class OpenSslEcb {
 public:
  explicit OpenSslEcb(int passes) {
    LoadProviders();
    EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
    if (!des) {
      std::fprintf(stderr, "des_bench: DES-ECB cannot be fetched\n");
      std::exit(1);
    }
    for (int p = 0; p < passes; ++p) {
      unsigned char key[8];
      std::copy_n(Settings().clientCipherKey.data(), 8, key);
      key[0] = static_cast<unsigned char>(key[0] + p);
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      if (!ctx || EVP_EncryptInit_ex2(ctx, des, key, nullptr, nullptr) != 1 ||
          EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        std::fprintf(stderr, "des_bench: DES-ECB cannot be keyed\n");
        std::exit(1);
      }
      ctxs_.emplace_back(ctx, &EVP_CIPHER_CTX_free);
    }
    EVP_CIPHER_free(des);
  }

  // Whole blocks of in, every pass over the previous one's output.
  void Run(const std::string& in, std::string& out) {
    const size_t n = in.size() - in.size() % 8;
    out.resize(n + 8);
    const auto* src = reinterpret_cast<const unsigned char*>(in.data());
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    for (auto& ctx : ctxs_) {
      int len = 0;
      EVP_EncryptUpdate(ctx.get(), dst, &len, src, static_cast<int>(n));
      src = dst;
    }
  }

 private:
  std::vector<std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>> ctxs_;
};

std::mutex gRatiosMu;
// cipher -> body size -> ratio of the last (longest) run of that size
std::map<std::string, std::map<size_t, double>> gRatios;

// Runs `ours` under the framework's clock and, in a paused stretch of the
// same iteration, OpenSSL on the same bytes.
template <typename Ours>
void CompareWithOpenSsl(benchmark::State& state, const char* cipher, int passes, Ours ours) {
  using Clock = std::chrono::steady_clock;
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string in = Body().substr(0, size);
  OpenSslEcb reference(passes);
  std::string referenceOut;
  Clock::duration oursTotal{}, referenceTotal{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ours(in);
    const auto t1 = Clock::now();
    state.PauseTiming();
    const auto t2 = Clock::now();
    reference.Run(in, referenceOut);
    benchmark::DoNotOptimize(referenceOut.data());
    const auto t3 = Clock::now();
    state.ResumeTiming();
    oursTotal += t1 - t0;
    referenceTotal += t3 - t2;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  if (oursTotal.count() > 0) {
    const double ratio =
        std::chrono::duration<double>(referenceTotal) / std::chrono::duration<double>(oursTotal);
    state.counters["speed_vs_openssl"] = ratio;
    std::lock_guard lock(gRatiosMu);
    gRatios[cipher][size] = ratio;
  }
}

void BM_DesCrypt(benchmark::State& state) {
  const std::string& key = Settings().clientCipherKey;
  std::string out;
  CompareWithOpenSsl(state, "DesCrypt", 1, [&](const std::string& in) {
    kelv::DesCrypt(in, key, out, true);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_DesCrypt)->Arg(64)->Arg(512)->Arg(4096)->Arg(16384);

// Two DES passes per block, so the yardstick is OpenSSL doing two passes.
void BM_QdesCryptStr(benchmark::State& state) {
  Settings();
  CompareWithOpenSsl(state, "QdesCryptStr", 2, [](const std::string& in) {
    std::string out = kelv::QdesCryptStr(in, 1);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_QdesCryptStr)->Arg(64)->Arg(512)->Arg(4096)->Arg(16384);

// OpenSSL alone, for its plain figures.
void BM_OpenSslDesEcb(benchmark::State& state) {
  const std::string in = Body().substr(0, static_cast<size_t>(state.range(0)));
  OpenSslEcb reference(1);
  std::string out;
  for (auto _ : state) {
    reference.Run(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_OpenSslDesEcb)->Arg(64)->Arg(16384);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [cipher, bySize] : gRatios) {
    std::printf("%s speed vs OpenSSL DES-ECB (same bytes, same run):", cipher.c_str());
    double lowest = 0;
    for (const auto& [size, ratio] : bySize) {
      std::printf(" %zu B %.2fx", size, ratio);
      lowest = lowest == 0 ? ratio : std::min(lowest, ratio);
    }
    std::printf("; lowest %.2fx\n", lowest);
  }
  return 0;
}
