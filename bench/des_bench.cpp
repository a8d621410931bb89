// Client body ciphers on a full reply body (16 KiB), beside OpenSSL's DES ECB
// on the same bytes. The counter "speed_vs_openssl" is our throughput divided
// by OpenSSL's doing the same DES work (1.0: as fast; 0.5: half as fast).
// The OpenSSL-only runs show its plain figures beside ours.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>

#include "messaging/NewDesunit.h"
#include "messaging/Qdes.h"
#include "platform/Deployment.h"

// OpenSSL's single DES is only the yardstick here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>

namespace {

constexpr size_t kBodySize = 16384;

const std::string& Body() {
  static const std::string body = [] {
    std::mt19937 rng(1);
    std::string s(kBodySize, '\0');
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

// OpenSSL's DES ECB over the body, `passes` times with a fresh schedule per
// pass, as our ciphers make theirs once per call.
void OpenSslEcb(const std::string& in, std::string& out, int passes) {
  out.resize(in.size());
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  for (int p = 0; p < passes; ++p) {
    DES_cblock key;
    std::memcpy(key, Settings().clientCipherKey.data(), 8);
    key[0] = static_cast<unsigned char>(key[0] + p);
    DES_key_schedule ks;
    DES_set_key_unchecked(&key, &ks);
    for (size_t off = 0; off + 8 <= in.size(); off += 8) {
      DES_cblock b;
      std::memcpy(b, (p == 0 ? src : dst) + off, 8);
      DES_ecb_encrypt(&b, reinterpret_cast<DES_cblock*>(dst + off), &ks, DES_ENCRYPT);
    }
  }
}

// Runs `ours` under the framework's clock and, in a paused stretch of the
// same iteration, OpenSSL doing the same DES work on the same bytes; both are
// timed alike, so load on the machine weighs on both sides equally.
template <typename Ours>
void CompareWithOpenSsl(benchmark::State& state, int passes, Ours ours) {
  using Clock = std::chrono::steady_clock;
  std::string reference;
  Clock::duration oursTotal{}, referenceTotal{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ours();
    const auto t1 = Clock::now();
    state.PauseTiming();
    const auto t2 = Clock::now();
    OpenSslEcb(Body(), reference, passes);
    benchmark::DoNotOptimize(reference.data());
    const auto t3 = Clock::now();
    state.ResumeTiming();
    oursTotal += t1 - t0;
    referenceTotal += t3 - t2;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
  if (oursTotal.count() > 0)
    state.counters["speed_vs_openssl"] =
        std::chrono::duration<double>(referenceTotal) / std::chrono::duration<double>(oursTotal);
}

void BM_DesCrypt(benchmark::State& state) {
  const std::string& key = Settings().clientCipherKey;
  std::string out;
  CompareWithOpenSsl(state, 1, [&] {
    kelv::DesCrypt(Body(), key, out, true);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_DesCrypt);

// Two DES passes per block, so the yardstick is OpenSSL doing two passes.
void BM_QdesCryptStr(benchmark::State& state) {
  Settings();
  CompareWithOpenSsl(state, 2, [] {
    std::string out = kelv::QdesCryptStr(Body(), 1);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_QdesCryptStr);

void BM_OpenSslDesEcb(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    OpenSslEcb(Body(), out, 1);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_OpenSslDesEcb);

void BM_OpenSslDesEcbTwoPasses(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    OpenSslEcb(Body(), out, 2);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_OpenSslDesEcbTwoPasses);

}  // namespace

#pragma GCC diagnostic pop
